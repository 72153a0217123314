#include "protocol/protocol.hpp"

#include "protocol/json.hpp"

namespace kestrimon::protocol {}
