"""zorvane: constrain a language model's output to a formal language."""

from _zorvane import *  # noqa: F401,F403
from _zorvane import __all__  # noqa: F401
# Importable, though not listed in __all__ (as on the extension module).
from _zorvane import DynamicConstraint, DynamicConstraintState, VocabPartition  # noqa: F401
