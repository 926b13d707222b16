#include <gtest/gtest.h>

#include "core/session/media_timing.h"
