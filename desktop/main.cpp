// velmora-native: the rescue environment's graphical program.
#include "startup.h"

int main(int argc, char** argv) { return velmora::desktop::desktop_main(argc, argv); }
