#!/usr/bin/env python3
"""Checks the dynamic symbols of libzirvo.so against the public interface.

- every exported ZIRVO_ function is declared in include/zirvo.h (none extra);
- every exported ZIRVOX_ function is declared in include/zirvo_ext.h, and
  every function declared there is exported;
- nothing is exported besides the ZIRVO_ and ZIRVOX_ functions, the Kalvento
  classes (with their type information) and the debug logger;
- the SONAME is libzirvo.so.1 and the file carries version 1.6.11;
- all 151 functions of the interface are exported: a missing one fails the
  check (--require-all is still accepted and changes nothing).
"""
import argparse
import os
import re
import subprocess
import sys

ALLOWED_PREFIXES = (
    "_ZN8Kalvento", "_ZNK8Kalvento",
    "_ZTIN8Kalvento", "_ZTSN8Kalvento", "_ZTVN8Kalvento",
    "_ZN7ZXDebug", "_ZNK7ZXDebug",
    "_ZN15ZXMessageLogger", "_ZNK15ZXMessageLogger",
)
# Every function of the exported interface, in the order of its reference
# list: all of them must be declared in zirvo.h and exported.
REQUIRED = (
    "ZIRVO_getVersion", "ZIRVO_getVersionString", "ZIRVO_getLastError", "ZIRVO_getLastErrorString",
    "ZIRVO_getErrorString", "ZIRVO_isServiceRunning", "ZIRVO_getVelmoraVersion",
    "ZIRVO_refreshDeviceList", "ZIRVO_getDeviceCount", "ZIRVO_getDeviceList",
    "ZIRVO_getFirstDevice", "ZIRVO_getNextDevice", "ZIRVO_getDeviceInfo", "ZIRVO_getDeviceBySN",
    "ZIRVO_getDeviceByHardID", "ZIRVO_Device_getUsbInfo", "ZIRVO_Device_getFriendlyNameEthCard",
    "ZIRVO_Device_getEthInfo", "ZIRVO_Device_delete", "ZIRVO_Device_getConnectionMode",
    "ZIRVO_openDevice", "ZIRVO_closeDevice", "ZIRVO_registerCallback", "ZIRVO_deregisterCallback",
    "ZIRVO_Event_getInfo", "ZIRVO_Event_GetData", "ZIRVO_CAN_getBusCount",
    "ZIRVO_CAN_getBusByHardwareId", "ZIRVO_CAN_getBusIndex", "ZIRVO_CAN_Bus_activate",
    "ZIRVO_CAN_Bus_deactivate", "ZIRVO_CAN_Bus_isActivated", "ZIRVO_CAN_Bus_state",
    "ZIRVO_CAN_Bus_BusOn", "ZIRVO_CAN_Bus_setSpeed", "ZIRVO_CAN_Bus_speed",
    "ZIRVO_CAN_Bus_setDataSpeed", "ZIRVO_CAN_Bus_dataSpeed", "ZIRVO_CAN_Bus_setSpeedExpert",
    "ZIRVO_CAN_Bus_speedExpert", "ZIRVO_CAN_Bus_setDataSpeedExpert",
    "ZIRVO_CAN_Bus_dataSpeedExpert", "ZIRVO_CAN_Bus_speedLimit", "ZIRVO_CAN_Bus_speedDataLimit",
    "ZIRVO_CAN_Bus_setClock", "ZIRVO_CAN_Bus_clock", "ZIRVO_CAN_Bus_supportedClock",
    "ZIRVO_CAN_Bus_setTermination", "ZIRVO_CAN_Bus_getTermination",
    "ZIRVO_CAN_Bus_supportedTermination", "ZIRVO_CAN_Bus_addFilter", "ZIRVO_CAN_Bus_clearFilters",
    "ZIRVO_CAN_Bus_filtersCount", "ZIRVO_CAN_Bus_supportedFilters", "ZIRVO_CAN_Bus_reject",
    "ZIRVO_CAN_Bus_setAckEnabled", "ZIRVO_CAN_Bus_ackEnabled", "ZIRVO_CAN_Bus_supportedModes",
    "ZIRVO_CAN_Bus_setMode", "ZIRVO_CAN_Bus_mode", "ZIRVO_CAN_Bus_getPeriodicCount",
    "ZIRVO_CAN_Bus_sendPeriodic", "ZIRVO_CAN_sendFrame", "ZIRVO_CAN_registerCallback",
    "ZIRVO_CAN_deregisterCallback", "ZIRVO_CAN_setNotification", "ZIRVO_CAN_typeEvent",
    "ZIRVO_CAN_Event_frame", "ZIRVO_CAN_getEventBusIndex", "ZIRVO_CAN_getEventBusInfo",
    "ZIRVO_CAN_Event_chipState", "ZIRVO_CAN_Event_busLoad", "ZIRVO_CAN_Event_busError",
    "ZIRVO_CAN_Frame_new", "ZIRVO_CAN_Frame_newCopy", "ZIRVO_CAN_Frame_delete",
    "ZIRVO_CAN_Frame_dataSize", "ZIRVO_CAN_Frame_data", "ZIRVO_CAN_Frame_setData",
    "ZIRVO_CAN_Frame_id", "ZIRVO_CAN_Frame_setId", "ZIRVO_CAN_Frame_frameType",
    "ZIRVO_CAN_Frame_setFrameType", "ZIRVO_CAN_Frame_fdf", "ZIRVO_CAN_Frame_brs",
    "ZIRVO_CAN_Frame_esi", "ZIRVO_CAN_Frame_setFDF", "ZIRVO_DOCAN_getBusCount",
    "ZIRVO_DOCAN_getBusByHardwareId", "ZIRVO_DOCAN_Bus_activate", "ZIRVO_DOCAN_Bus_deactivate",
    "ZIRVO_DOCAN_Bus_isActivated", "ZIRVO_DOCAN_registerCallback",
    "ZIRVO_DOCAN_deregisterCallback", "ZIRVO_DOCAN_getChannelCount",
    "ZIRVO_DOCAN_getUnusedChannelCount", "ZIRVO_DOCAN_getChannel", "ZIRVO_DOCAN_getChannelByIndex",
    "ZIRVO_DOCAN_releaseChannel", "ZIRVO_DOCAN_clearChannel", "ZIRVO_DOCAN_Channel_setup",
    "ZIRVO_DOCAN_setSource", "ZIRVO_DOCAN_setDestination", "ZIRVO_DOCAN_getSource",
    "ZIRVO_DOCAN_getDestination", "ZIRVO_DOCAN_Channel_setBS", "ZIRVO_DOCAN_Channel_setStMin",
    "ZIRVO_DOCAN_Channel_setPadding", "ZIRVO_DOCAN_Channel_setTxDL", "ZIRVO_DOCAN_Channel_BS",
    "ZIRVO_DOCAN_Channel_StMin", "ZIRVO_DOCAN_Channel_Padding", "ZIRVO_DOCAN_Channel_TxDL",
    "ZIRVO_DOCAN_Channel_setTimingRx", "ZIRVO_DOCAN_Channel_setTimingTx",
    "ZIRVO_DOCAN_Channel_timingRx", "ZIRVO_DOCAN_Channel_timingTx",
    "ZIRVO_DOCAN_Channel_isActivated", "ZIRVO_DOCAN_Channel_send", "ZIRVO_DOCAN_typeEvent",
    "ZIRVO_DOCAN_getEventDataSize", "ZIRVO_DOCAN_getEventData", "ZIRVO_DOCAN_getEventChannel",
    "ZIRVO_DOCAN_getEventBusIndex", "ZIRVO_DOCAN_getEventId", "ZIRVO_DOCAN_getEventError",
    "ZIRVO_ETH_getBusByHardwareId", "ZIRVO_ETH_setEthernetDiagLineState",
    "ZIRVO_ETH_setNotification", "ZIRVO_ETH_getEthernetDiagLineState", "ZIRVO_ETH_getEvent",
    "ZIRVO_ETH_Event_getData", "ZIRVO_ETH_Event_getDataSize", "ZIRVO_ETH_Event_getFrame",
    "ZIRVO_ETH_getPhy", "ZIRVO_ETH_setPhy", "ZIRVO_ETH_sendFrame", "ZIRVO_ETH_registerCallback",
    "ZIRVO_ETH_deregisterCallback", "ZIRVO_ETH_Event_delete", "ZIRVO_ETH_close",
    "ZIRVO_PROP_supported", "ZIRVO_PROP_getBusByHardwareId", "ZIRVO_PROP_Bus_activate",
    "ZIRVO_PROP_Bus_deactivate", "ZIRVO_PROP_Bus_isActivated", "ZIRVO_PROP_registerCallback",
    "ZIRVO_PROP_deregisterCallback", "ZIRVO_PROP_sendCommand", "ZIRVO_PROP_Event_getData",
    "ZIRVO_PROP_Event_getDataSize",
)
EXPECTED_COUNT = len(REQUIRED)
assert EXPECTED_COUNT == 151


def declared_functions(header, prefix="ZIRVO_"):
    with open(header, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    names = re.findall(r"\bZIRVO_API\b[^;{}()]*?\b(" + prefix + r"\w+)\s*\(", text)
    return names


def dynamic_symbols(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library],
                         check=True, capture_output=True, text=True).stdout
    symbols = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            symbols.append(parts[2].split("@")[0])
    return symbols


def soname(library):
    out = subprocess.run(["readelf", "-d", library], check=True, capture_output=True, text=True).stdout
    m = re.search(r"\(SONAME\)\s+Library soname: \[([^\]]+)\]", out)
    return m.group(1) if m else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--ext-header", help="zirvo_ext.h (default: beside --header)")
    parser.add_argument("--require-all", action="store_true", help="kept for old callers; always on")
    args = parser.parse_args()

    failures = []
    declared = declared_functions(args.header)
    if len(declared) != EXPECTED_COUNT or len(set(declared)) != len(declared):
        failures.append("zirvo.h declares %d functions (%d distinct), expected %d"
                        % (len(declared), len(set(declared)), EXPECTED_COUNT))
    undeclared = [n for n in REQUIRED if n not in set(declared)]
    if undeclared:
        failures.append("required but not declared in zirvo.h: " + ", ".join(undeclared))
    unlisted = sorted(set(declared) - set(REQUIRED))
    if unlisted:
        failures.append("declared in zirvo.h but not in the required list: " + ", ".join(unlisted))
    declared_set = set(declared)

    ext_header = args.ext_header or os.path.join(os.path.dirname(args.header), "zirvo_ext.h")
    ext_declared = declared_functions(ext_header, "ZIRVOX_")
    if not ext_declared or len(set(ext_declared)) != len(ext_declared):
        failures.append("zirvo_ext.h declares %d ZIRVOX_ functions (%d distinct)"
                        % (len(ext_declared), len(set(ext_declared))))
    ext_set = set(ext_declared)

    symbols = dynamic_symbols(args.library)
    exported = {s for s in symbols if s.startswith("ZIRVO_")}
    extra = sorted(exported - declared_set)
    if extra:
        failures.append("exported but not in zirvo.h: " + ", ".join(extra))
    ext_exported = {s for s in symbols if s.startswith("ZIRVOX_")}
    ext_extra = sorted(ext_exported - ext_set)
    if ext_extra:
        failures.append("exported but not in zirvo_ext.h: " + ", ".join(ext_extra))
    ext_missing = sorted(ext_set - ext_exported)
    if ext_missing:
        failures.append("declared in zirvo_ext.h but not exported: " + ", ".join(ext_missing))
    leaked = sorted(s for s in symbols
                    if not s.startswith(("ZIRVO_", "ZIRVOX_")) and not s.startswith(ALLOWED_PREFIXES))
    if leaked:
        failures.append("exported outside the public interface: " + ", ".join(leaked))

    name = soname(args.library)
    if name != "libzirvo.so.1":
        failures.append("SONAME is %r, expected 'libzirvo.so.1'" % name)
    real = os.path.basename(os.path.realpath(args.library))
    if real != "libzirvo.so.1.6.11":
        failures.append("library file is %r, expected 'libzirvo.so.1.6.11'" % real)

    missing = [n for n in REQUIRED if n not in exported]
    print("%d of %d ZIRVO_ functions exported" % (len(exported & declared_set), len(declared_set)))
    print("%d of %d ZIRVOX_ functions exported" % (len(ext_exported & ext_set), len(ext_set)))
    if missing:
        failures.append("%d required functions are not exported: %s" % (len(missing), ", ".join(missing)))

    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
