# The demo's customisation script: it gives the demo phone its ringer volume, operator name,
# auto-answer switch, first speed-dial number and wallpaper from the demo's plain ini, and reads
# them back for a content ini. It runs inside the customisation module, which offers the commands
# imported below.
from VANTEL_PYTHON import *

# ini key: (NV id, field offset, field length, field type, item size)
NV_FIELDS = {
    "RingerVolume": (10, 0, 1, 1, 4),
    "OperatorName": (20, 0, 16, 256, 16),
    "AutoAnswer": (30, 0, 1, 336, 1),
}
# ini key: (NV id, field offset, field length, field type, array index, item size); an array
# item's data begin with its index byte, so its fields start at offset 1.
ARRAY_FIELDS = {
    "SpeedDial1": (300, 1, 32, 256, 1, 33),
}
# ini key: (phone file, field offset, field length, field type, file size)
FILE_FIELDS = {
    "Wallpaper": ("brew/config/wallpaper.cfg", 0, 32, 81, 32),
}


def HandleOnBegin(arg):
    MESSAGE("Customising a phone with software ", ReadPhoneSWVersion(0))
    return "OK"


def HandleNVItemDownload(key, value):
    if key in NV_FIELDS:
        WriteNVItem(key, value, *NV_FIELDS[key])
    elif key in ARRAY_FIELDS:
        WriteNVArrayItem(key, value, *ARRAY_FIELDS[key])
    elif key in FILE_FIELDS:
        WriteNVItemFile(key, value, *FILE_FIELDS[key])
    else:
        MESSAGE("Not a customisation key: ", key)


def HandleNVItemUpload(key):
    if key in NV_FIELDS:
        return ReadNVItem(key, *NV_FIELDS[key])
    if key in ARRAY_FIELDS:
        return ReadNVArrayItem(key, *ARRAY_FIELDS[key])
    if key in FILE_FIELDS:
        return ReadNVItemFile(key, *FILE_FIELDS[key])
    return None


def HandleOnFinish(arg):
    return "OK"
