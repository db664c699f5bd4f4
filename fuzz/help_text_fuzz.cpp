// Help rendering of option tables whose names, labels and descriptions
// come from the input: widths beyond the 80 columns, long words, tiny
// output buffers.
#include <cstdint>
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>

#include "harness.h"
#include "optparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	fuzz::quiet_destinations();
	// Two bytes, high one first, give a size from 0 to 8999: 0x23 0x28 is 9000 and wraps to 0,
	// 0x23 0x29 gives 1.
	size_t buffer_size = (size_t(data[0]) << 8 | data[1]) % 9000;
	std::vector<std::string> pieces = fuzz::split_at_nul(data + 2, size - 2);
	// Three pieces make a row; one or two left over are ignored.
	size_t rows = pieces.size() / 3;
	if (rows > 40)
		rows = 40;
	// The rows point into the strings of pieces, which must stay unchanged until the text is
	// rendered.
	std::vector<sup::OptionRow> first, second;
	for (size_t k = 0; k < rows; ++k) {
		const std::string &name = pieces[3 * k];
		const std::string &label = pieces[3 * k + 1];
		sup::OptionRow row{name.c_str(),
				   k % 2 == 0 && !name.empty() ? name[0] : 0,
				   label.empty() ? nullptr : label.c_str(),
				   pieces[3 * k + 2].c_str(),
				   int(k % 3),
				   k % 3 ? sup::OPT_STRING : sup::OPT_NONE,
				   sup::OPT_VARIABLE,
				   nullptr,
				   nullptr};
		(k % 2 ? second : first).push_back(row);
	}
	first.push_back({});
	second.push_back({});
	// Taken only after the last push_back, which could have moved the rows.
	sup::OptionTable tail{nullptr, second.data()};
	sup::OptionTable head{&tail, first.data()};
	// The extra byte lies just past the size passed on. It must still be 0x7f afterwards, and the
	// same filling inside the buffer exposes a missing NUL.
	std::vector<char> buf(buffer_size + 1, '\x7f');
	char *text = sup::optparse_help_text(buf.data(), buffer_size, &head);
	if (text != buf.data())
		fuzz::fail("did not return its buffer");
	if (buffer_size > 0 && !memchr(buf.data(), 0, buffer_size))
		fuzz::fail("text not terminated within its buffer");
	if (buf[buffer_size] != '\x7f')
		fuzz::fail("wrote past its buffer");
	return 0;
}
