#include "app/app.h"
namespace pelorn::app { int Run() { return 0; } }
