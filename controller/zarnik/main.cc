/* zarnik: the operator's command-line client. */
#include "zarnik_client/client.h"

int main(int argc, char **argv)
{
	return zarnik_client_main(argc, argv);
}
