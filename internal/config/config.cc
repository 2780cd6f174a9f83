#include "internal/config/config.h"

namespace config {

base::Result<std::string> Path() { return base::Error("config: not built yet"); }
base::Result<Config> Load() { return base::Error("config: not built yet"); }
base::Status Save(const Config&) { return base::Error("config: not built yet"); }
base::Status Remove() { return base::Error("config: not built yet"); }
std::string Encode(const Config&) { return {}; }
base::Result<Config> Decode(std::string_view) { return base::Error("config: not built yet"); }

}  // namespace config
