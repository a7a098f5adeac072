// velmora-cli: the numbered text menu for machines where no graphical program can start.
#include "bin/cli/actions.h"

int main() {
  velmora::cli::run_menu();
  return 0;
}
