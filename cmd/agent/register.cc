#include "cmd/agent/commands.h"

namespace cmd {

base::Status cmdRegister(Args) { return base::Error("register: not built yet"); }

}  // namespace cmd
