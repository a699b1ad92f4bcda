// Every facet's part of the wire protocol (qorsim/proto/*.h), for clients
// that speak to more than one facet.
#pragma once

#include "qorsim/proto/accel.h"
#include "qorsim/proto/device.h"
#include "qorsim/proto/genl.h"
#include "qorsim/proto/host.h"
#include "qorsim/proto/mem.h"
#include "qorsim/proto/session.h"
#include "qorsim/proto/steer.h"
#include "qorsim/proto/verbs.h"
#include "qorsim/proto/wire.h"
