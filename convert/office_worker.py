"""One warm office process: starts LibreOffice with its own profile, keeps a UNO connection to it
and converts one document at a time into a PDF.

Started by the converter library (never by hand) as: python3 office_worker.py OFFICE PROFILE_DIR
Reads one JSON request a line on stdin: {"input", "output", "filter", "options", "maxPages",
"stallMark"}; writes one JSON answer a line on stdout: {"ready": true} once LibreOffice answers,
then per request {"ok": true, "pages": N} or {"ok": false, "failure": "unreadable" |
"tooManyPages" | "officeEnded", "detail": "..."} (officeEnded: LibreOffice is gone, and so is this
worker after that answer). Ends LibreOffice and itself when stdin closes.
"""
import json
import os
import re
import signal
import subprocess
import sys
import time

import uno
from com.sun.star.beans import PropertyValue

# Load settings: never run a macro, never update links (linked pictures, OLE, external data).
NEVER_EXECUTE = 0
NO_UPDATE = 0
PDF_FILTERS = (
    ('com.sun.star.text.TextDocument', 'writer_pdf_Export'),
    ('com.sun.star.sheet.SpreadsheetDocument', 'calc_pdf_Export'),
    ('com.sun.star.presentation.PresentationDocument', 'impress_pdf_Export'),
    ('com.sun.star.drawing.DrawingDocument', 'draw_pdf_Export'),
)


def prop(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p


def answer(message):
    sys.stdout.write(json.dumps(message) + '\n')
    sys.stdout.flush()


# LibreOffice's exit status asking to be started again (after it fills a new profile).
RESTART_REQUESTED = 81
PR_SET_PDEATHSIG = 1


def office_program(office):
    """Returns the office program itself beside the launcher `office` when there is one: as a
    direct child it can be told to end with this worker, whatever ends the worker."""
    program = os.path.join(os.path.dirname(os.path.realpath(office)), 'soffice.bin')
    return program if os.access(program, os.X_OK) else office


def end_with_parent():
    """In the child before exec: the kernel kills it when this worker ends."""
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except Exception:
        pass


def start_office(office, profile, pipe):
    """Starts LibreOffice listening on a pipe of its own; returns the process."""
    command = [office_program(office), '--headless', '--invisible', '--nologo', '--norestore', '--nodefault',
               '--nolockcheck', '--nofirststartwizard',
               '-env:UserInstallation=' + uno.systemPathToFileUrl(profile),
               '--accept=pipe,name=%s;urp;StarOffice.ComponentContext' % pipe]
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=sys.stderr, preexec_fn=end_with_parent)


def connect(pipe, start, limit=240.0):
    """Starts LibreOffice with `start` and returns its process and the Desktop listening on
    `pipe`, waiting up to `limit` s; starts it again when it asks to be (a new profile)."""
    office_process = start()
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext(
        'com.sun.star.bridge.UnoUrlResolver', local)
    deadline = time.monotonic() + limit
    while True:
        try:
            context = resolver.resolve(
                'uno:pipe,name=%s;urp;StarOffice.ComponentContext' % pipe)
            return office_process, context.ServiceManager.createInstanceWithContext(
                'com.sun.star.frame.Desktop', context)
        except Exception:  # NoConnectException until LibreOffice listens
            if office_process.poll() == RESTART_REQUESTED and time.monotonic() < deadline:
                office_process = start()
                continue
            if office_process.poll() is not None or time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def count_pages(path):
    with open(path, 'rb') as f:
        data = f.read()
    return len(re.findall(rb'/Type\s*/Page(?![a-zA-Z])', data))


def stalls(path, mark):
    if not mark:
        return False
    with open(path, 'rb') as f:
        return mark.encode('utf-8') in f.read()


class OfficeEnded(Exception):
    """LibreOffice is gone: the document may not be to blame."""


def check_office(desktop):
    """Raises OfficeEnded when LibreOffice no longer answers."""
    try:
        desktop.getFrames()
    except Exception as error:
        raise OfficeEnded(str(error))


def convert(desktop, request):
    if stalls(request['input'], request.get('stallMark', '')):
        time.sleep(70)
    props = [prop('Hidden', True), prop('ReadOnly', True),
             prop('MacroExecutionMode', NEVER_EXECUTE), prop('UpdateDocMode', NO_UPDATE)]
    if request.get('filter'):
        props.append(prop('FilterName', request['filter']))
        props.append(prop('FilterOptions', request.get('options', '')))
    try:
        document = desktop.loadComponentFromURL(
            uno.systemPathToFileUrl(request['input']), '_blank', 0, tuple(props))
    except Exception as error:  # IOException, IllegalArgumentException: not a document it reads
        check_office(desktop)
        return {'ok': False, 'failure': 'unreadable', 'detail': 'load: %s' % error}
    if document is None:
        check_office(desktop)
        return {'ok': False, 'failure': 'unreadable', 'detail': 'load: no document'}
    try:
        filter_used = ''
        for arg in document.getArgs():
            if arg.Name == 'FilterName':
                filter_used = arg.Value
        if not request.get('filter') and filter_used.startswith('Text'):
            # An office file that only opens as plain text is damaged, not a text.
            return {'ok': False, 'failure': 'unreadable', 'detail': 'read as text: ' + filter_used}
        export = next((f for service, f in PDF_FILTERS if document.supportsService(service)), None)
        if export is None:
            return {'ok': False, 'failure': 'unreadable', 'detail': 'no PDF export'}
        document.storeToURL(uno.systemPathToFileUrl(request['output']),
                            (prop('FilterName', export),))
    except Exception as error:
        check_office(desktop)
        return {'ok': False, 'failure': 'unreadable', 'detail': 'export: %s' % error}
    finally:
        try:
            document.close(True)
        except Exception:
            pass
    pages = count_pages(request['output'])
    if pages <= 0:
        return {'ok': False, 'failure': 'unreadable', 'detail': 'empty PDF'}
    if pages > request.get('maxPages', 500):
        return {'ok': False, 'failure': 'tooManyPages', 'pages': pages,
                'detail': '%d pages' % pages}
    return {'ok': True, 'pages': pages, 'detail': filter_used}


def main():
    office, profile = sys.argv[1], sys.argv[2]
    pipe = 'tamsel_%d_%d' % (os.getpid(), time.monotonic_ns())
    office_process = None

    def end(*_):
        # LibreOffice's launcher starts the office as a child of its own: when this worker leads
        # its process group (as the converter starts it), the whole group ends together.
        if os.getpgid(0) == os.getpid():
            os.killpg(0, signal.SIGKILL)
        if office_process is not None and office_process.poll() is None:
            office_process.kill()
        os._exit(0)

    signal.signal(signal.SIGTERM, end)
    # Whatever ends this worker (the converter gone, LibreOffice broken) ends LibreOffice too.
    try:
        try:
            office_process, desktop = connect(pipe, lambda: start_office(office, profile, pipe))
        except Exception as error:
            answer({'ready': False, 'detail': 'office did not start: %s' % error})
            return
        answer({'ready': True})
        for line in sys.stdin:
            try:
                result = convert(desktop, json.loads(line))
            except Exception as error:  # LibreOffice ended, or its connection broke
                answer({'ok': False, 'failure': 'officeEnded', 'detail': 'office: %s' % error})
                return
            answer(result)
    finally:
        end()


if __name__ == '__main__':
    main()
