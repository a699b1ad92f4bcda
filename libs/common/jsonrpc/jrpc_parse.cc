/*
 * Tells a request that TCP has cut somewhere from one that is broken.
 *
 * cJSON's error position cannot tell: a value cut inside a string, a number
 * or a literal makes it report where that token began, and a bad byte right
 * after an opening quote is reported at the end. So a failed parse is judged
 * by a scan against the JSON grammar that follows strings, escapes, numbers,
 * literals and the nesting of objects and arrays. Where cJSON is lenient
 * (raw control bytes in strings, leading zeros, a trailing decimal point)
 * the scan is too, so that a request cJSON would take is never refused for
 * being cut there.
 */
#include <cctype>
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
			return fail();
		switch (state_) {
		case st::string:
			if (c == '"')
				return key_ ? to(st::colon) : value_done();
			if (c == '\\')
				state_ = st::escape;
			return true; /* raw control bytes are accepted, as cJSON does */
		case st::escape:
			if (c == 'u') {
				hex_ = 0;
				return to(st::unicode);
			}
			if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' ||
			    c == 'r' || c == 't')
				return to(st::string);
			return fail();
		case st::unicode:
			if (!isxdigit(c))
				return fail();
			if (++hex_ == 4)
				state_ = st::string;
			return true;
		case st::literal:
			if (c != static_cast<unsigned char>(literal_[lit_pos_]))
				return fail();
			if (literal_[++lit_pos_] == '\0')
				return value_done();
			return true;
		case st::number:
			if (number(c))
				return true;
			if (!number_can_end())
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
	enum class st { value, array_first, obj_first, obj_key, colon, after, string, escape, unicode, number, literal };
	enum class num { minus, zero, integer, dot, frac, exp, exp_sign, exp_int };

	st state_ = st::value;
	num num_ = num::minus;
	bool key_ = false;
	int hex_ = 0;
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
	static bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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
			key_ = false;
			return to(st::string);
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
			key_ = true;
			return to(st::string);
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

	/* Advances the number; false when `c` is not part of it. */
	bool number(unsigned char c)
	{
		bool digit = c >= '0' && c <= '9';
		bool exp = c == 'e' || c == 'E';
		switch (num_) {
		case num::minus:
			if (!digit)
				return false;
			num_ = c == '0' ? num::zero : num::integer;
			return true;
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
			return digit ? (num_ = num::frac, true) : false;
		case num::frac:
			if (digit)
				return true;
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

} // namespace

scan_status scan_text(const char *buf, size_t len)
{
	scanner s;
	for (size_t i = 0; i < len; i++)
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
