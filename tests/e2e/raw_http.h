#pragma once

// Kept while the unit tests beside the code move folder; they include tests/support/ from then on.
#include "tests/support/raw_http.h"
