#include "support/recording_sink.h"
