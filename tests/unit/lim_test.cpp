/*
 * Ties both limits to the values the system itself reports.
 */
#include "lim.h"

#include <climits>
#include <gtest/gtest.h>

using namespace sup;

TEST(Limits, PathAndOpenFiles)
{
	EXPECT_EQ(lim_path_max(), size_t(PATH_MAX) + 2);
	EXPECT_EQ(lim_open_max(), sysconf(_SC_OPEN_MAX));
}
