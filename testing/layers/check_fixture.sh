#!/bin/bash
# check_fixture.sh <expected findings> <check> <args>...
# Runs a layering check on its fixture: it must fail and report exactly the
# planted findings (in any order), no more and no fewer.
set -u
expected=${1:?expected findings}
shift
out=$("$@")
rc=$?
printf '%s\n' "$out"
if ((rc == 0)); then
	echo "fixture: the check passed a tree with planted violations"
	exit 1
fi
if ! diff <(printf '%s\n' "$out" | sort) <(sort "$expected"); then
	echo "fixture: findings differ from $(basename "$expected") (< found, > planted)"
	exit 1
fi
