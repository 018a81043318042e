// Windows has no size-limited file system a test can mount: the disk-full
// cases skip there and run on Linux.

#include "support/tmpfs_fixture.h"

namespace oru::testing {

TmpfsMount::TmpfsMount(uint64_t)
    : skip_reason_("no tmpfs mounts on Windows: the disk-full cases run on Linux") {}

TmpfsMount::~TmpfsMount() = default;

bool TmpfsMount::RemountReadOnly() { return false; }

}  // namespace oru::testing
