#include "textUtils.h"
