# The customisation module's test script: one plain item, one text item, one array item and one
# phone file, each from its ini key; the finish hook answers what the ini's "Result" says.
from VANTEL_PYTHON import *


def HandleOnBegin(a):
    MESSAGE("begin")
    return "OK"


def HandleNVItemDownload(k, v):
    if k == "Ringer":
        WriteNVItem(k, v, 10, 0, 1, 1, 4)
    elif k == "Name":
        WriteNVItem(k, v, 20, 0, 8, 256, 8)
    elif k == "Arr":
        WriteNVArrayItem(k, v, 300, 1, 2, 2, 2, 8)
    elif k == "File":
        WriteNVItemFile(k, v, "cust/dir/f.bin", 0, 4, 5, 16)
    print("saw", k)


def HandleNVItemUpload(k):
    return ReadNVItem(k, 10, 0, 1, 1, 4) if k == "Ringer" else None


def HandleOnFinish(a):
    return ReadValueFromIniFile("Result") or "OK"
