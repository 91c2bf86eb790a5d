#pragma once

// Servers a test starts (the development backend, ss-server) end with the test process,
// also when ctest kills it at its timeout: otherwise they keep their ports and inherited
// lock files and block every later run.

#include <QProcess>

#include <csignal>
#include <sys/prctl.h>

namespace talvex::test {

inline void endWithTest(QProcess &process) {
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

} // namespace talvex::test
