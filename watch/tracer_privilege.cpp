/*
 * Reads the calling thread's effective capabilities with capget; a failed call counts as not
 * privileged.
 */
#include "watch/tracer_privilege.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace watch {

bool tracer_may_trace_privileged() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    // CAP_SYS_PTRACE is 19: word 0, bit 19.
    return (data[CAP_SYS_PTRACE / 32].effective & (1U << (CAP_SYS_PTRACE % 32))) != 0;
}

}  // namespace watch
