// Token splitting with any delimiter set.
#include <cstdint>
#include <string>

#include "harness.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	fuzz::quiet_destinations();
	// The first byte says how many of the next bytes are delimiters.
	size_t n = data[0] % 8;
	// Keeps the text's length from wrapping below zero: with 3 bytes and a first byte of 7, n
	// drops to 2 and the text is empty.
	if (n > size - 1)
		n = size - 1;
	std::string delims = fuzz::text_of(data + 1, n);
	std::string text = fuzz::text_of(data + 1 + n, size - 1 - n);
	sup::Seq *tokens = sup::text_split(text.c_str(), delims.c_str());
	if (!tokens)
		fuzz::fail("no result", text);
	// The tokens joined in order must equal the text less its delimiters: "a,,b" split at "," has
	// to give "ab".
	std::string joined, expected;
	for (char c : text)
		if (delims.find(c) == std::string::npos)
			expected += c;
	for (size_t i = 0; i < tokens->length; ++i) {
		auto *token = static_cast<sup::Text *>(tokens->items[i]);
		std::string t = sup::text_data(token);
		if (t.empty())
			fuzz::fail("empty token", text);
		if (sup::text_length(token) != ssize_t(t.size()))
			fuzz::fail("token length", t);
		// Without delimiters each character is a token of its own: "abc" gives "a", "b" and "c".
		if (delims.empty() ? t.size() != 1 : t.find_first_of(delims) != std::string::npos)
			fuzz::fail("token holds a delimiter", t);
		joined += t;
	}
	if (joined != expected)
		fuzz::fail("tokens do not add up to the text", text);
	sup::seq_release(tokens);
	return 0;
}
