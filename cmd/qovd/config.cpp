#include "pkg/util/error.h"
