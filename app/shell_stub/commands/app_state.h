// Stand-in for the command layer's application state until the real command library is merged: the shell
// only creates it and hands it on, so an empty record is all it needs.
#pragma once

namespace velmora::app {

struct AppState {};

}  // namespace velmora::app
