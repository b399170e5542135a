// Limits on what the worker process may do once it runs.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/sandbox.h is private to the archive library"
#endif

namespace xad {

// From here on the process can change nothing on disk and start no
// programs: calls that create, change or remove files, open files for
// writing, execute programs or open network sockets fail with EPERM. Reading
// stays possible (locale and time zone data). Does nothing where the kernel
// or the architecture offers no system call filter.
void EnterSandbox();

}  // namespace xad
