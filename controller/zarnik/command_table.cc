/* The driver of the command tables: getopt over a table's rows, the checks,
 * the usage and the request's members. */
#include "zarnik_client/command_table.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctype.h>
#include <getopt.h>
#include <iterator>
#include <stdexcept>
#include <string>

namespace zarnik_client {

// The format comes from a command table and may use one %s at most. One without it is fine too, as
// printf ignores a surplus argument.
void report(const char *format, const char *value)
{
	fprintf(stderr, format, value);
	fputc('\n', stderr);
}

namespace {

/* The help: 0. */
int help(const command_table &table)
{
	if (table.usage)
		fputs(table.usage, stdout);
	return 0;
}

/* The option's name in check messages. */
const char *label_of(const option_row &row)
{
	return row.label ? row.label : row.name;
}

/* After a failure: -1. */
int failed(const command_table &table, bool with_usage = true)
{
	// A table can give failures a usage text of their own. It goes to stdout, while the message
	// printed before it goes to stderr.
	const char *usage = table.failure_usage ? table.failure_usage : table.usage;
	if (with_usage && usage)
		fputs(usage, stdout);
	return -1;
}

} // namespace

/* ---- checks -------------------------------------------------------------- */

bool check_number(const value_check &, const char *value, const char *label, const char *command,
		  unsigned long long &number)
{
	const int v = validate_numeric_option(value, label, command);
	number = v < 0 ? 0 : static_cast<unsigned long long>(v);
	return v >= 0;
}

bool check_non_negative(const value_check &, const char *value, const char *label, const char *,
			unsigned long long &number)
{
	const int v = validate_non_negative_int(value, label);
	number = v < 0 ? 0 : static_cast<unsigned long long>(v);
	return v >= 0;
}

bool check_enable_disable(const value_check &, const char *value, const char *label, const char *,
			  unsigned long long &)
{
	return validate_enable_disable(value, label) == 0;
}

bool check_mac(const value_check &check, const char *value, const char *, const char *command,
	       unsigned long long &)
{
	// Here message is no format: when set, it replaces the command's name at the head of the
	// validator's messages.
	return validate_mac_address(value, check.message ? check.message : command) == 0;
}

bool check_choice(const value_check &check, const char *value, const char *, const char *,
		  unsigned long long &number)
{
	// The list ends at its first null or at the end of the array, so a full array needs no
	// terminator. number becomes the index of the word found.
	for (size_t i = 0; i < std::size(check.words) && check.words[i]; i++) {
		if (strcmp(value, check.words[i]) == 0) {
			number = i;
			return true;
		}
	}
	report(check.message, value);
	return false;
}

bool check_range(const value_check &check, const char *value, const char *label, const char *command,
		 unsigned long long &number)
{
	if (!check_number(check, value, label, command, number))
		return false;
	// limit is the lowest value allowed and most the highest, both included. The message must take
	// the two of them as ints, in that order.
	if (number >= check.limit && number <= check.most)
		return true;
	fprintf(stderr, check.message, static_cast<int>(check.limit), static_cast<int>(check.most));
	fputc('\n', stderr);
	return false;
}

bool check_hex_bits(const value_check &check, const char *value, const char *, const char *,
		    unsigned long long &number)
{
	const char *message = check.message;
	if (is_prefixed_hex(value)) {
		errno = 0;
		number = strtoul(value, nullptr, 16);
		// limit is a mask of the permitted bits here. With a mask of 0xF, "0x1F" leaves 0x10 and
		// is refused with message2, whereas text that is not prefixed hexadecimal gets message.
		if (errno != ERANGE && (number & ~check.limit) == 0)
			return true;
		message = check.message2;
	}
	report(message, value);
	return false;
}

/* ---- parsing ------------------------------------------------------------- */

option_parse::option_parse(const command_table &table, const char *word)
	: table_(table), word_(word), values_(table.rows.size())
{
}

// Rows without a name are skipped, as they exist only for the request. A letter the table lacks is
// a mistake in the calling code and throws; user input does not reach this.
size_t option_parse::find(char letter) const
{
	for (size_t i = 0; i < table_.rows.size(); i++)
		if (table_.rows[i].name && table_.rows[i].letter == letter)
			return i;
	throw std::out_of_range("no such option");
}

size_t option_parse::find(const char *name) const
{
	// The member name matches too, which is how a hook reaches a row that has no option name.
	for (size_t i = 0; i < table_.rows.size(); i++) {
		const option_row &r = table_.rows[i];
		if ((r.name && strcmp(r.name, name) == 0) || (r.member && strcmp(r.member, name) == 0))
			return i;
	}
	throw std::out_of_range("no such option");
}

bool option_parse::store(size_t row, const char *value, const value_check &check)
{
	const option_row &r = table_.rows[row];
	option_value &v = values_[row];
	/* An optional value left out keeps the one given before. */
	if (!value && check.arg == takes::optional_value) {
		v.given = true;
		return true;
	}
	unsigned long long number = 0;
	if (value && check.fn && !(r.flags & kCheckedLast) &&
	    !check.fn(check, value, label_of(r), table_.name, number))
		return false;
	// With kZeroIsAbsent a value of 0 counts as not given, so a rule that requires the option
	// fails on it. A repeated option overwrites the earlier value. text points into the caller's
	// arguments, which must outlive the parse.
	v.given = !(r.flags & kZeroIsAbsent) || number != 0;
	v.text = value;
	v.number = number;
	return true;
}

/* The arguments getopt is to see: the table's words and aliases taken out,
 * the aliases' values checked in the order given. */
bool option_parse::prepass(int argc, char **argv, std::vector<char *> &args)
{
	args.assign(argv, argv + 1);
	for (int i = 1; i < argc; i++) {
		// The hook answers with the number of arguments it has used, 0 for none; the loop's own
		// step accounts for one of them.
		const int taken = table_.word ? table_.word(*this, i, argc, argv) : 0;
		if (taken > 0) {
			i += taken - 1;
			continue;
		}
		const alias *a = nullptr;
		for (const auto &candidate : table_.aliases)
			if (strcmp(argv[i], candidate.word) == 0)
				a = &candidate;
		if (!a || (i + 1 >= argc && !(table_.flags & kAliasNeedsValue))) {
			args.push_back(argv[i]);
			continue;
		}
		if (i + 1 >= argc) {
			report("Option %s requires an argument", argv[i]);
			failed(table_);
			return false;
		}
		const size_t row = find(a->option);
		// Alias values are stored before getopt runs, so the ordinary form of the same option wins
		// wherever it stands on the command line.
		if (!store(row, argv[++i], a->check ? *a->check : *table_.rows[row].check)) {
			failed(table_, !(table_.flags & kQuietValues));
			return false;
		}
	}
	args.push_back(nullptr);
	return true;
}

bool option_parse::holds(const rule &r) const
{
	size_t named = 0, given = 0;
	for (size_t i = 0; i < table_.rows.size(); i++) {
		const option_row &row = table_.rows[i];
		// An empty list of letters covers every named row. The test of the letter comes first
		// because strchr() finds the terminator when asked for 0.
		if (row.name && (!*r.options || (row.letter && strchr(r.options, row.letter)))) {
			named++;
			given += values_[i].given;
		}
	}
	switch (r.kind) {
	case need::all:
		return given == named;
	case need::exactly_one:
		return given == 1;
	case need::at_most_one:
		return given <= 1;
	case need::any:
		return given > 0;
	case need::implies:
		if (given == 0)
			return true;
		for (const char *p = r.then; *p; p++)
			if (!(*this)[*p].given)
				return false;
		return true;
	}
	return false;
}

// Answers 1 to carry on, 0 when help was shown and -1 after a reported failure. The order decides
// which message the user sees: option values, left-over arguments, rules, the table's own check,
// then the postponed checks.
int option_parse::run(int argc, char **argv)
{
	const unsigned flags = table_.flags;
	if (flags & kNoOptions) {
		if (argc > 1 && is_help(argv[1]))
			return help(table_);
		if (argc > 1 && table_.leftover) {
			report(table_.leftover, argv[1]);
			return failed(table_);
		}
		return 1;
	}

	std::vector<char *> args;
	if (!prepass(argc, argv, args))
		return -1;
	const int nargs = static_cast<int>(args.size()) - 1;

	/* getopt's short and long forms, -h first; an option without a short
	 * form answers with 256 and its row. */
	std::string shorts = flags & kStopAtWord ? "+h" : "h";
	std::vector<struct option> longs{{"help", no_argument, nullptr, 'h'}};
	for (size_t i = 0; i < table_.rows.size(); i++) {
		const option_row &r = table_.rows[i];
		if (!r.name)
			continue;
		const takes arg = r.check->arg;
		const int has = arg == takes::nothing ? no_argument
				: arg == takes::value ? required_argument
						      : optional_argument;
		// 256 plus the row lies above any character, so it cannot be mistaken for a letter or for
		// getopt's '?'.
		longs.push_back({r.name, has, nullptr, r.letter ? r.letter : 256 + static_cast<int>(i)});
		if (r.letter)
			shorts += r.letter + std::string(arg == takes::nothing ? "" : arg == takes::value ? ":" : "::");
	}
	longs.push_back({});

	optind = 0; /* a new parse: getopt keeps its state between parses */
	opterr = flags & kStopAtWord ? 0 : 1;
	for (;;) {
		const int at = optind > 0 ? optind : 1;
		const int c = getopt_long(nargs, args.data(), shorts.c_str(), longs.data(), nullptr);
		if (c == -1)
			break;
		if (c == 'h')
			return help(table_);
		size_t row = table_.rows.size();
		for (size_t i = 0; i < table_.rows.size(); i++) {
			const option_row &r = table_.rows[i];
			const int answer = r.letter ? r.letter : 256 + static_cast<int>(i);
			if (r.name && !(r.flags & kRefused) && answer == c)
				row = i;
		}
		if (row == table_.rows.size()) {
			if (flags & kStopAtWord) {
				// An unknown option is not an error in this mode: the parse ends successfully at
				// the word that held it and skips the rules and checks below.
				next_ = at;
				return 1;
			}
			if (flags & kReportUnknown)
				report("Invalid %s option", table_.name);
			return failed(table_, flags & kUsageOnUnknown);
		}
		const char *value = optarg;
		// getopt takes an optional value only when attached, as in "-p0". This accepts "-p 0" as
		// well, but only if the next word starts with a digit, so a following option is left
		// alone.
		if (!value && table_.rows[row].check->arg == takes::optional_value && optind < nargs &&
		    isdigit(static_cast<unsigned char>(args[optind][0])))
			value = args[optind++];
		if (!store(row, value, *table_.rows[row].check))
			return failed(table_, !(flags & kQuietValues));
	}
	next_ = optind;

	if (table_.leftovers) {
		if (!table_.leftovers(*this, next_, nargs, args.data()))
			return failed(table_);
	} else if (next_ < nargs && table_.leftover) {
		report(table_.leftover, args[next_]);
		return failed(table_);
	}
	for (const auto &r : table_.rules) {
		if (!holds(r)) {
			report("%s", r.message);
			return failed(table_);
		}
	}
	if (table_.check && !table_.check(*this))
		return failed(table_);
	// These checks were held back by store(). The number they produce is dropped, so such a row
	// has to be sent as text.
	for (size_t i = 0; i < table_.rows.size(); i++) {
		const option_row &r = table_.rows[i];
		unsigned long long number;
		if ((r.flags & kCheckedLast) && values_[i].given && r.check->fn &&
		    !r.check->fn(*r.check, values_[i].text, label_of(r), table_.name, number))
			return failed(table_);
	}
	return 1;
}

// Members follow the order of the rows, with those of the table's hook last. zero_one and constant
// rows are sent even when the option was not given.
void option_parse::add_members(params_builder &params) const
{
	for (size_t i = 0; i < table_.rows.size(); i++) {
		const option_row &r = table_.rows[i];
		const option_value &v = values_[i];
		/* An option taking a value is sent with its value. */
		const bool given = v.given && (v.text || r.check->arg == takes::nothing);
		if (!r.member || (!given && r.check->how != send::zero_one && r.check->how != send::constant))
			continue;
		switch (r.check->how) {
		case send::text:
			params.str(r.member, v.text);
			break;
		case send::number:
			params.num(r.member, static_cast<double>(v.number));
			break;
		case send::decimal:
			// Sent as a string of digits, since cJSON keeps numbers as doubles, which are exact
			// only up to 2^53.
			params.str(r.member, std::to_string(v.number).c_str());
			break;
		case send::zero_one:
			params.num(r.member, given ? 1 : 0);
			break;
		case send::one:
			params.num(r.member, 1);
			break;
		case send::json_true:
			params.boolean(r.member);
			break;
		case send::constant:
			params.num(r.member, r.value);
			break;
		}
	}
	if (table_.members)
		table_.members(*this, params);
}

/* ---- running ------------------------------------------------------------- */

int send_params(JsonRpcClient *client, const char *method, params_builder &params)
{
	cJSON *obj = params.release();
	if (!obj)
		return -1;
	return send_and_print(client, method, obj);
}

// Nothing is sent unless the parse answers 1; help and failures return at once.
int run_command(const command_table &table, int argc, char **argv, JsonRpcClient *client, const char *word)
{
	option_parse parse(table, word);
	const int ret = parse.run(argc, argv);
	if (ret <= 0)
		return ret;
	if (table.flags & kNoParams)
		return print_and_cleanup_json_result(jsonrpc_call(client, table.method, nullptr));

	params_builder params;
	parse.add_members(params);
	cJSON *obj = params.release();
	if (!obj)
		return -1;
	// The changed time-out governs the wait for the reply and the rpc_timeout_sec that
	// jsonrpc_call adds. The client gets its old value back afterwards.
	const double saved = client->timeout;
	if (table.timeout)
		client->timeout = table.timeout(parse, saved);
	const int result = send_and_print(client, table.method, obj);
	client->timeout = saved;
	return result;
}

// Descends through the sub-command tables, the matched word becoming argv[0] of the next one, and
// collects into the one params. It sends nothing: an answer above 0 tells the caller that the
// members are ready.
int run_sub(const command_table &table, int argc, char **argv, params_builder &params)
{
	if (!table.words.empty()) {
		if (argc < 2) {
			report("%s", table.missing_word);
			return failed(table);
		}
		const char *word = argv[1];
		if (is_help(word))
			return help(table);
		for (const auto &w : table.words)
			if (strcmp(word, w.word) == 0)
				return run_sub(*w.table, argc - 1, argv + 1, params);
		bool options = false;
		for (const auto &r : table.rows)
			options = options || r.name;
		// A word starting with a dash falls through to this table's own options, provided it has
		// some.
		if (word[0] != '-' || !options) {
			report(table.invalid_word, word);
			return failed(table);
		}
	}
	option_parse parse(table);
	const int ret = parse.run(argc, argv);
	if (ret > 0)
		parse.add_members(params);
	return ret;
}

} // namespace zarnik_client
