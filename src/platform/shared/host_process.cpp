// What the POSIX and Win32 console and process services have in common.
#include "base/dos_services.h"

namespace dos {
namespace {

bool break_checking = false;

}  // namespace

// No host counterpart: the setting is kept so that it can be restored.
bool get_break_checking() { return break_checking; }
void set_break_checking(bool on) { break_checking = on; }

// Sharing modes exist on every host this runs on.
uint8_t version_major() { return 5; }

}  // namespace dos
