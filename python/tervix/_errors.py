"""The package's one exception type, and the built-in flavours it comes in."""

import errno as _errno


class Error(Exception):
    """A refusal of the library or of the package.

    ``path`` is the file concerned (None when there is none) and ``reason``
    what went wrong; ``str()`` gives both. A refused open's reason is the
    library's own text, which names the file itself: ``str()`` is that text.
    """

    _names_the_file = False

    def __init__(self, reason, path=None):
        super().__init__(reason)
        self.reason = reason
        self.path = None if path is None else str(path)

    def __str__(self):
        if self.path is None or self._names_the_file:
            return self.reason
        return f"{self.path}: {self.reason}"


# The same failures as the matching built-ins, so that code written for
# plain file handling catches them too. The built-in comes second: Error's
# own __init__ and __str__ win.
class FileMissingError(Error, FileNotFoundError):
    def __init__(self, reason, path=None):
        super().__init__(reason, path)
        self.errno = _errno.ENOENT
        self.strerror = reason
        self.filename = self.path


class AccessError(Error, PermissionError):
    def __init__(self, reason, path=None):
        super().__init__(reason, path)
        self.errno = _errno.EACCES
        self.strerror = reason
        self.filename = self.path


class DirectoryError(Error, IsADirectoryError):
    def __init__(self, reason, path=None):
        super().__init__(reason, path)
        self.errno = _errno.EISDIR
        self.strerror = reason
        self.filename = self.path


class InvalidValueError(Error, ValueError):
    pass


class InvalidTypeError(Error, TypeError):
    pass
