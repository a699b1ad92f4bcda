// The numbers of the "qordevm" family as the kernel driver defines them (the
// kernel side's own copy: the daemon checks what clients send against these).
#pragma once

#include <cstdint>

namespace qorsim::qordevm {

// Replies use these numbers too: a port message carries kCmdPortNew even when it answers a get.
enum Cmd : uint8_t {
	kCmdPortGet = 5,
	kCmdPortSet = 6,
	kCmdPortNew = 7,
	kCmdPortDel = 8,
	kCmdParamGet = 38,
	kCmdParamSet = 39,
};

enum Attr : uint16_t {
	kAttrBusName = 1,
	kAttrDevName = 2,
	kAttrPortIndex = 3,
	kAttrPortType = 4,
	kAttrPortNetdevIfindex = 6,
	kAttrPortNetdevName = 7,
	kAttrPortIbdevName = 8,
	kAttrPortFlavour = 77,
	kAttrPortNumber = 78,
	kAttrParam = 80,
	kAttrParamName = 81,
	kAttrParamGeneric = 82,
	kAttrParamType = 83,
	kAttrParamValuesList = 84,
	kAttrParamValue = 85,
	kAttrParamValueData = 86,
	kAttrParamValueCmode = 87,
	kAttrPortPciPfNumber = 127,
	kAttrPortFunction = 145,
	kAttrPortExternal = 149,
	kAttrPortControllerNumber = 150,
	kAttrPortPciSfNumber = 164,
	kAttrMax = 8193,
};

// A number space of its own inside the kAttrPortFunction nest, so values overlap Attr: 1 is
// kFnHwAddr in the nest but kAttrBusName outside it.
enum FnAttr : uint16_t {
	kFnHwAddr = 1,
	kFnState = 2,
	kFnOpstate = 3,
	kFnCaps = 4,
	kFnMaxIoEqs = 6,
	kFnExtUcList = 162,
	kFnAttrMax = 162,
};

constexpr uint32_t kCapRoce = 1u << 0;
// fn_set_check refuses a selector bit outside this mask, and port_msg reports the mask as the
// selector, so a new capability has to be added here.
constexpr uint32_t kCapsSupported = kCapRoce;

enum Flavour : uint16_t {
	kFlavourPhysical = 0,
	kFlavourPciPf = 3,
	kFlavourPciVf = 4,
	kFlavourPciSf = 7,
};

constexpr uint16_t kPortTypeEth = 2;

enum ParamType : uint8_t {
	kParamU8 = 1,
	kParamU16 = 2,
	kParamU32 = 3,
	kParamString = 5,
	kParamFlag = 6,
};

// These are the keys of a DevlinkParam's value maps.
enum Cmode : uint8_t { kCmodeRuntime = 0, kCmodeDriverinit = 1, kCmodePermanent = 2 };

} // namespace qorsim::qordevm
