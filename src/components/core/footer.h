// The page footer: a fixed bar with the rights notice.
#pragma once

#include "components/component.h"

namespace pelorn::core {

components::Component Footer();

}  // namespace pelorn::core
