// Whether limwatch may trace a set-user-ID or set-group-ID program with the
// privilege the program gains: the kernel lets a traced exec gain privilege
// only where its tracer holds CAP_SYS_PTRACE.
#pragma once

namespace watch {

bool tracer_may_trace_privileged();

}  // namespace watch
