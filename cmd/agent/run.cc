#include "cmd/agent/commands.h"

namespace cmd {

base::Status cmdRun(Args) { return base::Error("run: not built yet"); }

}  // namespace cmd
