#include "proto/proto.h"

namespace proto {}  // namespace proto
