"""The folders a launch of the program may write to, each a new empty one under a scratch folder of
the test's, so that a test can tell that a launch wrote nothing."""

import shutil
import tempfile
from pathlib import Path

FOLDERS = {"HOME": "maison", "XDG_CONFIG_HOME": "config", "XDG_DATA_HOME": "donnees",
           "XDG_STATE_HOME": "etat", "XDG_CACHE_HOME": "cache", "XDG_RUNTIME_DIR": "execution"}


def scratch_folders(test, prefix, env):
    """Makes the folders under a scratch folder that `test` removes at its end, points `env`'s
    variables at them and returns the scratch folder."""
    tmp = Path(tempfile.mkdtemp(prefix=prefix))
    test.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
    for variable, name in FOLDERS.items():
        (tmp / name).mkdir(mode=0o700)
        env[variable] = str(tmp / name)
    return tmp
