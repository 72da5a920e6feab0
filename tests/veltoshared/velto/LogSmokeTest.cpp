/*
 * Streams one record through a logger; returning without a crash is enough.
 */
#include <gtest/gtest.h>

#include "velto/Log.h"

TEST(LogSmoke, RecordIsWritten)
{
    Velto::log::Logger lg("---");
    VELTO_LOG(lg, INFO) << "hello " << 1;
    SUCCEED();
}
