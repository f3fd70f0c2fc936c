"""The package's exceptions."""

from . import _library as _lib


class ZirvoError(Exception):
    """A call into libzirvo failed.

    code        the library's result code (ZIRVO_ERR_...), or a DoCAN
                device error code for IsoTpError
    name        the code's constant name ("ZIRVO_ERR_PARAM", ...)
    description one sentence saying what the code means
    last_error  the library's last-error text when it belongs to this
                failure, else None (many functions return a code without
                storing a text)
    operation   what was being done
    """

    def __init__(self, code, operation="", name=None, description=None, last_error=None):
        self.code = code
        self.operation = operation
        self.name = name if name is not None else error_name(code)
        self.description = description if description is not None else error_text(code)
        self.last_error = last_error
        # The message without the number, for callers that show the code
        # their own way.
        prefix = f"{operation}: " if operation else ""
        suffix = f" [{last_error}]" if last_error else ""
        self.summary = f"{prefix}{self.description} ({self.name}){suffix}"
        super().__init__(f"{prefix}{self.description} ({self.name}, code {code}){suffix}")


class IsoTpError(ZirvoError):
    """A DoCAN transfer failed; code is the device's error code (or -1 when
    the device was lost), name its short name."""

    def __init__(self, code, operation="", direction=0):
        name, description = DOCAN_ERRORS.get(code, ("DOCAN_ERROR", f"the device reported DoCAN error {code}"))
        self.direction = direction
        super().__init__(code, operation, name=name, description=description)


# The device's DoCAN error codes, as its failure records carry them.
DOCAN_ERRORS = {
    -1: ("DEVICE_LOST", "the device was lost during the transfer"),
    1: ("N_AS_TIMEOUT", "a frame was not acknowledged in time (N_As / N_Ar)"),
    2: ("N_BS_TIMEOUT", "no flow control came from the receiver in time (N_Bs)"),
    3: ("N_CR_TIMEOUT", "the next consecutive frame did not come in time (N_Cr)"),
    4: ("WRONG_SEQUENCE_NUMBER", "a consecutive frame had the wrong sequence number"),
    5: ("INVALID_FLOW_STATUS", "the receiver answered with an invalid flow status"),
    6: ("UNEXPECTED_FRAME", "a first or single frame came in the middle of a reception"),
    8: ("OVERFLOW", "the message does not fit the receiver (overflow)"),
    9: ("ABORTED", "the transfer was aborted (channel released or reconfigured, DoCAN deactivated, "
                   "or the CAN bus refused the frame)"),
}


def error_name(code):
    """The constant name of a library result code ("unknown" when there is none)."""
    try:
        return _lib.text(_lib.library().ZIRVOX_errorName(code))
    except _lib.LibraryNotFound:
        return "unknown"


def error_text(code):
    """One readable sentence for a library result code."""
    try:
        return _lib.text(_lib.library().ZIRVOX_errorText(code))
    except _lib.LibraryNotFound:
        return f"error {code}"


def last_error():
    """(code, text) of the library's process-wide last error."""
    lib = _lib.library()
    return lib.ZIRVO_getLastError(), _lib.text(lib.ZIRVO_getLastErrorString())


def check(code, operation, uses_last_error=False):
    """Raises ZirvoError for a non-zero result code.

    uses_last_error: the function stores its failures as the last error, so
    the text is this failure's when its code matches."""
    if code == _lib.OK:
        return code
    text = None
    if uses_last_error:
        stored_code, stored_text = last_error()
        if stored_code == code:
            text = stored_text
    raise ZirvoError(code, operation, last_error=text)


def integer(what, value, low, high):
    """value as an int within low..high: ValueError when it is outside,
    TypeError when it is no integer. ctypes would cut a larger value to the
    C argument's width without a word (2**32 + 250000 becomes 250000)."""
    if isinstance(value, bool) or not isinstance(value, int):
        if isinstance(value, float) and value.is_integer():
            value = int(value)
        else:
            raise TypeError(f"{what} must be an integer, not {type(value).__name__} {value!r}")
    if not low <= value <= high:
        raise ValueError(f"{what} {value} is out of range ({low}..{high})")
    return value


def identifier(value, extended=None):
    """A CAN identifier and whether it is a 29-bit one (None: when it does
    not fit 11 bits); TypeError or ValueError when it is none."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"identifier must be an integer, not {type(value).__name__}")
    if extended is None:
        extended = value > 0x7FF
    if not 0 <= value <= (0x1FFFFFFF if extended else 0x7FF):
        raise ValueError(f"identifier 0x{value:X} does not fit a {'29' if extended else '11'}-bit identifier")
    return value, bool(extended)
