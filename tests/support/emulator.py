"""The --emulator option of the test scripts that run the program: the
command line put before a program built for another architecture (qemu-user
through the sysroot's loader, as a cross build's CMAKE_CROSSCOMPILING_EMULATOR
gives it), empty for a program of this machine's own."""

import shlex


def take(argv):
    """Removes `--emulator COMMAND` or `--emulator=COMMAND` from argv (in
    place) and returns COMMAND split into words; [] when it is not there."""
    for i, word in enumerate(argv):
        if word == "--emulator" and i + 1 < len(argv):
            command = argv[i + 1]
            del argv[i:i + 2]
            return shlex.split(command)
        if word.startswith("--emulator="):
            del argv[i]
            return shlex.split(word[len("--emulator="):])
    return []
