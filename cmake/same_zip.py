#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Writes a .zip again so that its bytes depend only on what it holds: the
# entries in name order, each with the time SOURCE_DATE_EPOCH and its Unix
# mode, and no extra fields. The archive library behind cpack stores each
# file's access and change times too, and those are the moment of the build.
#
#   same_zip.py ARCHIVE EPOCH

import sys
import time
import zipfile


def main():
    path, epoch = sys.argv[1], int(sys.argv[2])
    # The DOS time of a zip entry has no zone; UTC, as SOURCE_DATE_EPOCH is.
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    with zipfile.ZipFile(path) as old:
        entries = [(info, old.read(info)) for info in sorted(old.infolist(), key=lambda i: i.filename)]
    with zipfile.ZipFile(path, "w") as new:
        for old_info, data in entries:
            info = zipfile.ZipInfo(old_info.filename, stamp)
            info.create_system = 3  # Unix, so that the modes below mean something
            info.external_attr = old_info.external_attr & 0xFFFF0000
            info.compress_type = zipfile.ZIP_DEFLATED if not old_info.is_dir() else zipfile.ZIP_STORED
            new.writestr(info, data, compresslevel=9)


if __name__ == "__main__":
    main()
