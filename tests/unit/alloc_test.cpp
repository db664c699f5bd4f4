/*
 * Checks the allocation helpers through the caller's own pointer variable: a resize stores the new
 * block through the address it is given, a release nulls the variable, and a string copy is the
 * caller's to free. Failures are judged by the null result together with errno.
 */
#include "alloc.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>

using namespace sup;

TEST(Alloc, ResizeGrowsAndKeepsContents)
{
	char *p = nullptr;
	ASSERT_NE(alloc_resize(&p, 4), nullptr);
	memcpy(p, "abc", 4);
	char *q = alloc_resize(&p, 4096);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(p, q);
	EXPECT_STREQ(p, "abc");
	free(p);
}

TEST(Alloc, FailedResizeLeavesOldBlockInPlace)
{
	char *p = nullptr;
	ASSERT_NE(alloc_resize(&p, 8), nullptr);
	memcpy(p, "kept", 5);
	uintptr_t before = reinterpret_cast<uintptr_t>(p);
	// Half the address range is more than malloc can serve, so the failure path runs without using
	// up memory.
	EXPECT_EQ(alloc_resize(&p, SIZE_MAX / 2), nullptr);
	EXPECT_EQ(errno, ENOMEM);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(p), before);
	EXPECT_STREQ(p, "kept");
	free(p);
}

TEST(Alloc, ResizeOfNullAddressIsInvalid)
{
	errno = 0;
	EXPECT_EQ(alloc_resize(static_cast<char **>(nullptr), 8), nullptr);
	EXPECT_EQ(errno, EINVAL);
}

TEST(Alloc, ReleaseClearsThePointer)
{
	char *p = static_cast<char *>(malloc(8));
	EXPECT_EQ(alloc_release(&p), 0);
	EXPECT_EQ(p, nullptr);
	// p is null by now, so a repeated release must succeed too.
	EXPECT_EQ(alloc_release(&p), 0);
	EXPECT_EQ(alloc_release(static_cast<char **>(nullptr)), 0);
}

TEST(Alloc, StrdupCopiesExactly)
{
	char *copy = alloc_strdup("daemon");
	ASSERT_NE(copy, nullptr);
	EXPECT_STREQ(copy, "daemon");
	free(copy);
	errno = 0;
	EXPECT_EQ(alloc_strdup(nullptr), nullptr);
	EXPECT_EQ(errno, EINVAL);
}
