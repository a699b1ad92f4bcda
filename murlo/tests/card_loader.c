/*
 * Loads libraries as a card would: with the real libibverbs and the card's
 * libqor5, which holds the direct-verbs calls alone, and none of the
 * simulator's stand-ins.
 *
 *   murlo_test_card_loader <card libqor5.so> <library>...
 *
 * The card's libqor5 is opened first, so that it answers every NEEDED
 * "libqor5.so"; then each library in order, RTLD_NOW | RTLD_GLOBAL (the
 * controller library's exports reach the plug-ins opened after it). Once
 * everything is loaded, "libqor5.so" must still be the card's and the verbs
 * must be the real libibverbs' wherever a library asked for them. Exit
 * status 0 when every library loaded so, 1 otherwise (with the loader's
 * error), 2 for bad arguments.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

/* Whether the object that defines `sym` is the real libibverbs. */
static int from_libibverbs(void *sym)
{
	Dl_info info;
	const char *base;

	if (!dladdr(sym, &info) || !info.dli_fname)
		return 0;
	base = strrchr(info.dli_fname, '/');
	base = base ? base + 1 : info.dli_fname;
	return strcmp(base, "libibverbs.so.1") == 0;
}

int main(int argc, char **argv)
{
	void *card_qor5, *h, *verbs;
	int i;

	if (argc < 3) {
		fprintf(stderr, "usage: %s <card libqor5.so> <library>...\n", argv[0]);
		return 2;
	}
	card_qor5 = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
	if (!card_qor5) {
		fprintf(stderr, "%s\n", dlerror());
		return 1;
	}
	for (i = 2; i < argc; i++) {
		if (!dlopen(argv[i], RTLD_NOW | RTLD_GLOBAL)) {
			fprintf(stderr, "%s\n", dlerror());
			return 1;
		}
		printf("loaded %s\n", argv[i]);
	}
	verbs = dlsym(RTLD_DEFAULT, "ibv_get_device_list");
	if (verbs && !from_libibverbs(verbs)) {
		Dl_info info;
		fprintf(stderr, "the verbs come from %s, not from libibverbs.so.1\n",
			dladdr(verbs, &info) && info.dli_fname ? info.dli_fname : "an unknown object");
		return 1;
	}
	h = dlopen("libqor5.so", RTLD_NOW | RTLD_NOLOAD);
	if (h != card_qor5) {
		fprintf(stderr, "libqor5.so is not the card's %s\n", argv[1]);
		return 1;
	}
	printf("card: libqor5.so is %s, the verbs are %s\n", argv[1],
	       verbs ? "libibverbs.so.1's" : "not loaded");
	return 0;
}
