#include "support/HostFixture.h"
