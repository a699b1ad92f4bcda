/* The commands as tables. Each command (and sub-command) is one table: a row
 * per option (its short and long form, how its value is checked and what the
 * request receives), the command's checks across options, its usage texts
 * and messages. One driver parses every table with getopt, prints the usage
 * where a command asks for it and builds the request's params in row order.
 * What no row can say is a small hook of the table.
 *
 * A new option is a row in its command's table, in the place its member
 * takes in the request, and its lines in the usage text. */
#pragma once

#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "zarnik_client/client.h"
#include "zarnik_client/params.h"

namespace zarnik_client {

/* How a row's value goes into the request. */
enum class send {
	text,      // the value as typed, when given
	number,    // the checked value, when given
	decimal,   // the checked value as decimal text, when given
	zero_one,  // a switch: 1 when given, else 0; always sent
	one,       // a switch: 1 when given
	json_true, // a switch: true when given
	constant,  // no option: the row's value; always sent
};

/* What follows an option. */
enum class takes {
	nothing,
	value,
	/* attached (-p0, --pf=0), or the next argument when it begins with a
	 * decimal digit */
	optional_value,
};

struct value_check;
/* Checks a value: true with its number when it passes, false after printing
 * why not. `label` is the option's name, `command` the table's name. */
using check_fn = bool (*)(const value_check &check, const char *value, const char *label, const char *command,
			  unsigned long long &number);

/* The argument kind and validator of an option; the parameters are those of
 * the check function. */
struct value_check {
	check_fn fn; // null: any text
	send how;
	takes arg = takes::value;
	const char *words[4] = {};
	unsigned long long limit = 0;
	unsigned long long most = 0;
	const char *message = nullptr;
	const char *message2 = nullptr;
};

/* The checks; the validators shared by the commands (client.h) among them. */
bool check_number(const value_check &, const char *value, const char *label, const char *command, unsigned long long &);
bool check_non_negative(const value_check &, const char *, const char *label, const char *, unsigned long long &);
bool check_enable_disable(const value_check &, const char *, const char *label, const char *, unsigned long long &);
/* The MAC, with the command name in `message` when there is one. */
bool check_mac(const value_check &, const char *, const char *, const char *command, unsigned long long &);
/* One of `words` (the number is its index); else `message` with the value. */
bool check_choice(const value_check &, const char *, const char *, const char *, unsigned long long &);
/* A number from `limit` to `most`; else `message` with both. */
bool check_range(const value_check &, const char *, const char *label, const char *command, unsigned long long &);
/* Hexadecimal with "0x" prefix (else `message`) and only the bits in `limit`
 * (else `message2`), with the value. */
bool check_hex_bits(const value_check &, const char *, const char *, const char *, unsigned long long &);

inline constexpr value_check kText{nullptr, send::text};
inline constexpr value_check kNumber{check_number, send::number};
inline constexpr value_check kNonNegative{check_non_negative, send::number};
inline constexpr value_check kEnableDisable{check_enable_disable, send::text};
inline constexpr value_check kMac{check_mac, send::text};
inline constexpr value_check kSwitch01{nullptr, send::zero_one, takes::nothing};
inline constexpr value_check kSwitch1{nullptr, send::one, takes::nothing};
inline constexpr value_check kSwitchTrue{nullptr, send::json_true, takes::nothing};
inline constexpr value_check kConstant{nullptr, send::constant, takes::nothing};

enum row_flag : unsigned {
	kZeroIsAbsent = 1u << 0, // a value of 0 counts as not given
	kCheckedLast = 1u << 1,  // checked after the command's checks of presence
	kRefused = 1u << 2,      // known to getopt, refused as an unknown option
};

/* One option, or one member of the request that is no option (a constant,
 * or one a hook sets). */
struct option_row {
	char letter;                        // short form; 0: long form only, or no option
	const char *name;                   // long form; null: no option
	const value_check *check;           // argument kind and validator
	const char *member;                 // the request's member; null: none
	const char *label = nullptr;        // the name in check messages when not the long form
	unsigned flags = 0;                 // row_flag
	int value = 0;                      // send::constant
};

/* The options naming a device, as most commands take them. */
inline constexpr option_row kPfOption{'p', "pf", &kNumber, "pf", "PF"};
inline constexpr option_row kVfOption{'v', "vf", &kNumber, "vf", "VF"};
inline constexpr option_row kVuidOption{'u', "vuid", &kText, "vuid"};

/* A member sent with a fixed number ("subcmd"), in its row's place. */
constexpr option_row constant(const char *member, int value)
{
	return {0, nullptr, &kConstant, member, nullptr, 0, value};
}

/* A check across options, by their short forms; "" is every option. */
enum class need {
	all,         // every one given
	exactly_one, // one of them
	at_most_one,
	any,         // at least one
	implies,     // any of them given: every one of `then`
};
struct rule {
	need kind;
	const char *options;
	const char *then;
	const char *message;
};

/* A single-dash word standing for an option with the next argument as its
 * value ("-qp 4"), which getopt would read as a cluster of short options;
 * taken before getopt parses the rest. */
struct alias {
	const char *word;
	const char *option;       // the long form of the option it stands for
	const value_check *check = nullptr; // null: the option's own
};

enum table_flag : unsigned {
	kReportUnknown = 1u << 0,   // an unknown option prints "Invalid <name> option"
	kUsageOnUnknown = 1u << 1,  // and the usage
	kQuietValues = 1u << 2,     // a failed value check prints no usage
	kStopAtWord = 1u << 3,      // options end at the first word or unknown option (not reported)
	kAliasNeedsValue = 1u << 4, // an alias without a value is refused (else left to getopt)
	kNoOptions = 1u << 5,       // no option parsing: only a -h right after the word
	kNoParams = 1u << 6,        // the request carries no params
};

class option_parse;
struct command_table;

/* The word after a table's word selects the table that goes on. */
struct sub_word {
	const char *word;
	const command_table *table;
};

struct command_table {
	const char *name; // in check messages and "Invalid %s option"
	std::span<const option_row> rows = {};
	std::span<const rule> rules = {};
	std::span<const alias> aliases = {};
	const char *usage = nullptr;         // printed for -h and after a failure
	const char *failure_usage = nullptr; // after a failure in the place of `usage`
	const char *leftover = nullptr; // message for a left-over argument (%s); null: ignored
	unsigned flags = 0;             // table_flag
	const char *method = nullptr;   // the JSON-RPC method of a command

	/* Sub-commands by the next word; a word beginning with "-" reaches
	 * the table's own options, when it has any. */
	std::span<const sub_word> words = {};
	const char *missing_word = nullptr;
	const char *invalid_word = nullptr; // with the word (%s)

	/* Hooks. `word`: before getopt, the number of arguments from argv[i]
	 * on that the hook takes (0: none). `leftovers`: in place of the
	 * left-over message. `check`: after the rules. `members`: after the
	 * rows' members. `timeout`: the time-out of the request. */
	int (*word)(option_parse &parse, int i, int argc, char **argv) = nullptr;
	bool (*leftovers)(const option_parse &parse, int first, int argc, char **argv) = nullptr;
	bool (*check)(const option_parse &parse) = nullptr;
	void (*members)(const option_parse &parse, params_builder &params) = nullptr;
	double (*timeout)(const option_parse &parse, double timeout) = nullptr;
};

struct option_value {
	bool given = false;
	const char *text = nullptr;
	unsigned long long number = 0;
};

/* The parse of one table. */
class option_parse {
public:
	/* `word`: the sub-command word the arguments start from, if any. */
	explicit option_parse(const command_table &table, const char *word = nullptr);

	/* Parses the arguments from the table's word (argv[0]) on and runs the
	 * table's checks: 1 when they pass, 0 after printing the usage for -h,
	 * -1 after a failure's message (and the usage, unless the table says
	 * otherwise). */
	int run(int argc, char **argv);
	/* The rows' members, then the members hook's. */
	void add_members(params_builder &params) const;

	const option_value &operator[](char letter) const { return values_[find(letter)]; }
	/* By long form or member. */
	option_value &operator[](const char *name) { return values_[find(name)]; }
	const char *word() const { return word_; }
	/* The first argument no option took (kStopAtWord: the word). */
	int next() const { return next_; }

private:
	size_t find(char letter) const;
	size_t find(const char *name) const;
	bool store(size_t row, const char *value, const value_check &check);
	bool prepass(int argc, char **argv, std::vector<char *> &args);
	bool holds(const rule &r) const;

	const command_table &table_;
	const char *word_;
	std::vector<option_value> values_;
	int next_ = 0;
};

/* Prints a message (a format with one value) and its line end to standard
 * error. */
void report(const char *format, const char *value);

inline bool is_help(const char *arg)
{
	return strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0;
}

/* A command: its table parsed, its request sent and the result printed. */
int run_command(const command_table &table, int argc, char **argv, JsonRpcClient *client,
		const char *word = nullptr);
/* A sub-command from its word on, its members added to `params`: 1, 0 after
 * the help, -1 after a failure. */
int run_sub(const command_table &table, int argc, char **argv, params_builder &params);
/* The request with `params` sent and its result printed. */
int send_params(JsonRpcClient *client, const char *method, params_builder &params);

/* ---- table checks at compile time -------------------------------------- */

constexpr bool has_letter(const command_table &t, char letter)
{
	for (const auto &r : t.rows)
		if (r.name && r.letter == letter)
			return true;
	return false;
}

constexpr bool has_name(const command_table &t, std::string_view name)
{
	for (const auto &r : t.rows)
		if (r.name && r.name == name)
			return true;
	return false;
}

/* Short forms, long forms and members unique (-h is every table's); only
 * options take values; every rule and alias names options of the table. */
constexpr bool well_formed(const command_table &t)
{
	for (size_t i = 0; i < t.rows.size(); i++) {
		const option_row &r = t.rows[i];
		if ((r.letter && !r.name) || r.letter == 'h')
			return false;
		if (!r.name && r.check->arg != takes::nothing)
			return false;
		for (size_t j = 0; j < i; j++) {
			const option_row &o = t.rows[j];
			if (r.letter && r.letter == o.letter)
				return false;
			if (r.name && o.name && std::string_view(r.name) == o.name)
				return false;
			if (r.member && o.member && std::string_view(r.member) == o.member)
				return false;
		}
	}
	for (const auto &r : t.rules) {
		for (const char *p = r.options; *p; p++)
			if (!has_letter(t, *p))
				return false;
		for (const char *p = r.then ? r.then : ""; *p; p++)
			if (!has_letter(t, *p))
				return false;
	}
	for (const auto &a : t.aliases)
		if (!has_name(t, a.option))
			return false;
	return true;
}

} // namespace zarnik_client
