// The short help of the commands without options: what the command does, the configuration
// file it works on, the program's version, and where to read more.
#include <unistd.h>

#include <algorithm>
#include <string>

#include "cmd/agent/commands.h"
#include "cmd/agent/flags.h"
#include "cmd/agent/version.h"
#include "internal/config/config.h"

namespace cmd {

bool AsksForHelp(Args args) { return std::ranges::any_of(args, IsHelpRequest); }

void PrintCommandHelp(std::string_view command, std::string_view description) {
  std::string text = "Usage of " + std::string(command) + ":\n  agent " + std::string(command) +
                     "\n" + std::string(description);
  text += "Configuration: ";
  if (auto path = config::Path()) {
    text += *path;
  } else {
    text += "$XDG_CONFIG_HOME/brackwell/agent.yaml or ~/.config/brackwell/agent.yaml";
  }
  text += " (written by 'agent register')\nVersion: " + std::string(ProgramVersion()) +
          "\nMore: man agent\n";
  base::WriteAll(STDERR_FILENO, text);
}

}  // namespace cmd
