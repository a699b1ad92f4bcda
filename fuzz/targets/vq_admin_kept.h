// The process function of the admin-queue targets: it fills the command's
// output and completes the command at once, or keeps it for the input to
// complete later.
#pragma once

#include <cstring>
#include <deque>

#include "vq_stub.h"

struct Kept {
	bool complete_now = false;
	std::deque<plix_vq_cmd *> cmds;
};

inline void kept_process(void *priv, plix_vq_cmd *cmd)
{
	auto *k = static_cast<Kept *>(priv);
	plix_virtio_admin_cmd_layout *l = plix_vaq_cmd_layout_get(cmd);
	memset(&l->out, 0xab, sizeof(l->out));
	if (k->complete_now)
		plix_admin_cmd_complete(cmd, 0);
	else
		k->cmds.push_back(cmd);
}
