#include "internal/session/session.h"

namespace session {}  // namespace session
