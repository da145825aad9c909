// limwatch --scan: which objects of a tree change the float state when
// loaded, and which can when called, read from their files without running
// them.
#pragma once

namespace watch {

// argv[0] is "--scan"; the rest are the scan's options and PATHs. Returns
// the exit status.
int scan_main(int argc, char** argv);

}  // namespace watch
