// A stand-in for the installer in oru-pack's tests: it carries the
// installer's mark and exits with 0, so a packed copy can be run.
#include "app/installer_mark.h"

ORU_DEFINE_INSTALLER_MARK();

int main() { return 0; }
