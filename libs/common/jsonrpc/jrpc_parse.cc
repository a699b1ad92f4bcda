/*
 * Tells a request that TCP has cut somewhere from one that is broken.
 *
 * cJSON's error position cannot tell: a value cut inside a string, a number
 * or a literal makes it report where that token began, and a bad byte right
 * after an opening quote is reported at the end. So a failed parse is judged
 * by a scan that follows cJSON's own rules for strings, escapes, numbers,
 * literals and the nesting of objects and arrays: any byte 0x01-0x20 is white
 * space, a UTF-8 byte-order mark may lead, a number is what strtod takes of
 * the run of digits, signs, exponent marks and points (so leading zeros,
 * "1." and "-.5" are numbers), strings hold raw bytes, and any four bytes
 * after \u are taken (as zero unless hex) except that a surrogate pair must
 * be whole. The scan accepts what cJSON accepts, so that a request cJSON
 * would take is never refused for being cut somewhere.
 */
#include <vector>

#include "jrpc_internal.h"

namespace jrpc {

namespace {

/* cJSON refuses deeper nesting. */
constexpr size_t MAX_DEPTH = CJSON_NESTING_LIMIT;

class scanner {
public:
	/* Feeds one byte; false once the outcome is known (see result()). */
	bool feed(unsigned char c)
	{
		if (c == 0)
			return fail(); /* cJSON stops at a NUL: nothing after it counts */
		switch (state_) {
		case st::string:
			return string_byte(c);
		case st::literal:
			if (c != static_cast<unsigned char>(literal_[lit_pos_]))
				return fail();
			if (literal_[++lit_pos_] == '\0')
				return value_done();
			return true;
		case st::number:
			if (number(c))
				return true;
			/* Inside a value, a byte of the run that strtod leaves can
			 * follow nothing; at the top, cJSON ends the value there. */
			if (!number_can_end() || (number_char(c) && !stack_.empty()))
				return fail();
			if (!value_done())
				return false;
			return structural(c);
		default:
			return structural(c);
		}
	}

	scan_status result() const { return result_; }

private:
	enum class st { value, array_first, obj_first, obj_key, colon, after, string, number, literal };
	enum class num { minus, lead_dot, zero, integer, dot, frac, exp, exp_sign, exp_int };
	/* How cJSON decodes the bytes of a string: plain bytes, after a backslash,
	 * the four bytes after \u, and a high surrogate's low half. */
	enum class dec { plain, escape, hex, low_backslash, low_u, low_hex };

	st state_ = st::value;
	num num_ = num::minus;
	bool key_ = false;
	/* cJSON first finds a string's end by passing over a backslash and the
	 * byte after it; only then does it decode, and \u takes four bytes
	 * whatever they are. The two may pair a backslash differently. */
	bool end_escaped_ = false;
	dec dec_ = dec::plain;
	int hex_count_ = 0;
	bool hex_ok_ = true;
	unsigned int code_ = 0;
	const char *literal_ = nullptr;
	size_t lit_pos_ = 0;
	std::vector<char> stack_;
	scan_status result_ = scan_status::incomplete;

	bool to(st s)
	{
		state_ = s;
		return true;
	}
	bool fail()
	{
		result_ = scan_status::invalid;
		return false;
	}
	bool value_done()
	{
		if (stack_.empty()) {
			result_ = scan_status::complete;
			return false;
		}
		return to(st::after);
	}
	/* cJSON skips every byte from 0x01 to 0x20. */
	static bool blank(unsigned char c) { return c >= 0x01 && c <= 0x20; }
	/* The bytes cJSON gathers for strtod. */
	static bool number_char(unsigned char c)
	{
		return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'e' || c == 'E' || c == '.';
	}
	static int hex_value(unsigned char c)
	{
		if (c >= '0' && c <= '9')
			return c - '0';
		if (c >= 'a' && c <= 'f')
			return c - 'a' + 10;
		if (c >= 'A' && c <= 'F')
			return c - 'A' + 10;
		return -1;
	}

	bool string_begin(bool key)
	{
		key_ = key;
		end_escaped_ = false;
		dec_ = dec::plain;
		return to(st::string);
	}

	bool string_byte(unsigned char c)
	{
		if (c == '"' && !end_escaped_) {
			/* The end. A backslash still open takes the quote as its
			 * partner, as cJSON reads one byte past it; a \u sequence
			 * still short of its bytes fails. */
			if (dec_ != dec::plain && dec_ != dec::escape)
				return fail();
			return key_ ? to(st::colon) : value_done();
		}
		end_escaped_ = !end_escaped_ && c == '\\';
		switch (dec_) {
		case dec::plain:
			if (c == '\\')
				dec_ = dec::escape;
			return true; /* raw bytes are accepted, as cJSON does */
		case dec::escape:
			if (c == 'u') {
				hex_begin();
				dec_ = dec::hex;
				return true;
			}
			if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
			    c == 't') {
				dec_ = dec::plain;
				return true;
			}
			return fail();
		case dec::hex:
			if (!hex_byte(c))
				return true;
			if (code_ >= 0xDC00 && code_ <= 0xDFFF)
				return fail(); /* a low half alone */
			dec_ = code_ >= 0xD800 && code_ <= 0xDBFF ? dec::low_backslash : dec::plain;
			return true;
		case dec::low_backslash:
			if (c != '\\')
				return fail();
			dec_ = dec::low_u;
			return true;
		case dec::low_u:
			if (c != 'u')
				return fail();
			hex_begin();
			dec_ = dec::low_hex;
			return true;
		case dec::low_hex:
			if (!hex_byte(c))
				return true;
			if (code_ < 0xDC00 || code_ > 0xDFFF)
				return fail();
			dec_ = dec::plain;
			return true;
		}
		return fail();
	}

	void hex_begin()
	{
		hex_count_ = 0;
		hex_ok_ = true;
		code_ = 0;
	}
	/* Takes one of the four bytes after \u; true after the fourth, with
	 * code_ the value (zero when a byte is not a hex digit). */
	bool hex_byte(unsigned char c)
	{
		const int v = hex_value(c);
		if (v < 0)
			hex_ok_ = false;
		else
			code_ = code_ << 4 | unsigned(v);
		if (++hex_count_ < 4)
			return false;
		if (!hex_ok_)
			code_ = 0;
		return true;
	}

	bool begin_value(unsigned char c)
	{
		switch (c) {
		case '{':
		case '[':
			if (stack_.size() >= MAX_DEPTH)
				return fail();
			stack_.push_back(static_cast<char>(c));
			return to(c == '{' ? st::obj_first : st::array_first);
		case '"':
			return string_begin(false);
		case '-':
			num_ = num::minus;
			return to(st::number);
		case 't':
		case 'f':
		case 'n':
			literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
			lit_pos_ = 1;
			return to(st::literal);
		default:
			if (c >= '0' && c <= '9') {
				num_ = c == '0' ? num::zero : num::integer;
				return to(st::number);
			}
			return fail();
		}
	}

	bool close(unsigned char c)
	{
		char open = c == '}' ? '{' : '[';
		if (stack_.empty() || stack_.back() != open)
			return fail();
		stack_.pop_back();
		return value_done();
	}

	bool structural(unsigned char c)
	{
		if (blank(c))
			return true;
		switch (state_) {
		case st::value:
			return begin_value(c);
		case st::array_first:
			return c == ']' ? close(c) : begin_value(c);
		case st::obj_first:
		case st::obj_key:
			if (c == '}' && state_ == st::obj_first)
				return close(c);
			if (c != '"')
				return fail();
			return string_begin(true);
		case st::colon:
			return c == ':' ? to(st::value) : fail();
		case st::after:
			if (c == ',')
				return to(stack_.back() == '{' ? st::obj_key : st::value);
			if (c == '}' || c == ']')
				return close(c);
			return fail();
		default:
			return fail();
		}
	}

	/* Advances the number along what strtod takes: an optional minus, digits
	 * with an optional point and more digits (or a point and digits), then
	 * an optional exponent. False when `c` is not part of it. */
	bool number(unsigned char c)
	{
		bool digit = c >= '0' && c <= '9';
		bool exp = c == 'e' || c == 'E';
		switch (num_) {
		case num::minus:
			if (c == '.')
				return (num_ = num::lead_dot), true;
			if (!digit)
				return false;
			num_ = c == '0' ? num::zero : num::integer;
			return true;
		case num::lead_dot:
			return digit ? (num_ = num::frac, true) : false;
		case num::zero:
		case num::integer:
			if (digit)
				return (num_ = num::integer), true;
			if (c == '.')
				return (num_ = num::dot), true;
			if (exp)
				return (num_ = num::exp), true;
			return false;
		case num::dot:
		case num::frac:
			if (digit)
				return (num_ = num::frac), true;
			return exp ? (num_ = num::exp, true) : false;
		case num::exp:
			if (c == '+' || c == '-')
				return (num_ = num::exp_sign), true;
			return digit ? (num_ = num::exp_int, true) : false;
		case num::exp_sign:
		case num::exp_int:
			return digit ? (num_ = num::exp_int, true) : false;
		}
		return false;
	}

	bool number_can_end() const
	{
		return num_ == num::zero || num_ == num::integer || num_ == num::dot ||
		       num_ == num::frac || num_ == num::exp_int;
	}
};

/* cJSON passes over a UTF-8 byte-order mark before the value. */
constexpr unsigned char BOM[] = {0xEF, 0xBB, 0xBF};

} // namespace

scan_status scan_text(const char *buf, size_t len)
{
	scanner s;
	size_t i = 0;
	if (len > 0 && static_cast<unsigned char>(buf[0]) == BOM[0]) {
		for (; i < sizeof(BOM); i++) {
			if (i == len)
				return scan_status::incomplete;
			if (static_cast<unsigned char>(buf[i]) != BOM[i])
				return scan_status::invalid;
		}
	}
	for (; i < len; i++)
		if (!s.feed(static_cast<unsigned char>(buf[i])))
			break;
	return s.result();
}

parse_result parse_request(const char *buf, size_t len)
{
	const char *end = nullptr;
	cJSON *value = cJSON_ParseWithOpts(buf, &end, 0);
	if (value)
		return {parse_status::complete, value, static_cast<size_t>(end - buf)};
	if (scan_text(buf, len) == scan_status::incomplete)
		return {parse_status::unfinished, nullptr, 0};
	return {parse_status::broken, nullptr, 0};
}

} // namespace jrpc
