/* The kelb module's C part: the functions of <kelb/kelb.h> for Python.
 * Inputs are taken through the buffer protocol where they lie, results are
 * written straight into the bytes objects returned, and the GIL is let go
 * while the library works, so that Python threads compress at once on as
 * many cores. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>
#include <string.h>

#include <kelb/kelb.h>

/* Created once in PyInit__kelb and kept here with a reference of its own, so that raise_kelb can
   use it for the life of the process. */
static PyObject* KelbError;

/* Raises KelbError for code, with the cause in why (a context's record,
 * read before the context goes). */
static PyObject* raise_kelb(int code, const kelb_error* why)
{
    const char* reason = why != NULL && why->reason[0] != '\0' ? why->reason : kelb_result_message(code);
    const char* file = why != NULL ? why->file : "";
    PyObject* message = file[0] != '\0' ? PyUnicode_FromFormat("%s: %s", file, reason)
                                        : PyUnicode_FromString(reason);
    if (message == NULL)
        return NULL;
    PyObject* exc = PyObject_CallOneArg(KelbError, message);
    Py_DECREF(message);
    if (exc == NULL)
        return NULL;
    PyObject* code_obj = PyLong_FromLong(code);
    PyObject* reason_obj = PyUnicode_DecodeFSDefault(reason);
    PyObject* file_obj = file[0] != '\0' ? PyUnicode_DecodeFSDefault(file) : Py_NewRef(Py_None);
    if (code_obj != NULL && reason_obj != NULL && file_obj != NULL &&
        PyObject_SetAttrString(exc, "code", code_obj) == 0 &&
        PyObject_SetAttrString(exc, "reason", reason_obj) == 0 &&
        PyObject_SetAttrString(exc, "filename", file_obj) == 0)
        PyErr_SetObject(KelbError, exc);
    Py_XDECREF(code_obj);
    Py_XDECREF(reason_obj);
    Py_XDECREF(file_obj);
    Py_DECREF(exc);
    return NULL;
}

static PyObject* raise_text(int code, const char* reason)
{
    kelb_error why = {code, 0, "", reason};
    return raise_kelb(code, &why);
}

static int check_threads(int threads)
{
    if (threads < 0) {
        PyErr_SetString(PyExc_ValueError, "threads must be 0 (every CPU) or more");
        return -1;
    }
    return 0;
}

PyDoc_STRVAR(compress_doc,
"compress(data, name, style=2, threads=0)\n--\n\n"
"Compress data (any bytes-like object) into a whole compressed file.\n\n"
"name (str or bytes, 1 to 66 bytes) is the name the file stores: the one\n"
"expand_file restores it under. style is the tree style: 1 a leaf for every\n"
"byte value, 2 (the default) leaves for the values that occur with the\n"
"tree size in the header, 3 the same without it. threads: 0 for every CPU\n"
"the process may use, 1 for none but the caller's, n for at most n.\n"
"Returns the bytes kelb -a writes for a file of that content and name.");

static PyObject* py_compress(PyObject* self, PyObject* args, PyObject* kwargs)
{
    (void)self;
    static char* keywords[] = {"data", "name", "style", "threads", NULL};
    Py_buffer in;
    PyObject* name = NULL;
    int style = 2;
    int threads = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*O&|ii:compress", keywords, &in, PyUnicode_FSConverter,
                                     &name, &style, &threads))
        return NULL;
    PyObject* result = NULL;
    kelb_compressor* c = NULL;
    if (check_threads(threads) != 0)
        goto done;
    c = kelb_compressor_create(threads);
    if (c == NULL) {
        PyErr_NoMemory();
        goto done;
    }
    const char* stored = PyBytes_AS_STRING(name);
    const unsigned long long bound = kelb_compress_bound((unsigned long long)in.len, strlen(stored));
    size_t len = 0;
    int code;
    if (bound == 0 || bound > (unsigned long long)PY_SSIZE_T_MAX) {
        /* The library says what it cannot take: a name or a length. */
        code = kelb_compress(c, in.buf, (size_t)in.len, stored, style, NULL, 0, &len);
        raise_kelb(code, kelb_compressor_last_error(c));
        goto done;
    }
    result = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)bound);
    if (result == NULL)
        goto done;
    char* out = PyBytes_AS_STRING(result);
    Py_BEGIN_ALLOW_THREADS
    code = kelb_compress(c, in.buf, (size_t)in.len, stored, style, out, (size_t)bound, &len);
    Py_END_ALLOW_THREADS
    if (code != KELB_OK) {
        Py_CLEAR(result);
        raise_kelb(code, kelb_compressor_last_error(c));
        goto done;
    }
    _PyBytes_Resize(&result, (Py_ssize_t)len);
done:
    kelb_compressor_free(c);
    Py_XDECREF(name);
    PyBuffer_Release(&in);
    return result;
}

PyDoc_STRVAR(decompress_doc,
"decompress(data, max_length=1 << 30)\n--\n\n"
"Restore the compressed file held in data (any bytes-like object).\n\n"
"A file whose header announces more than max_length bytes is refused with\n"
"KelbError (code 3) before anything is allocated: a few bytes can announce\n"
"4 GiB. Bytes behind the compressed file are ignored. Returns the original.");

static PyObject* py_decompress(PyObject* self, PyObject* args, PyObject* kwargs)
{
    (void)self;
    static char* keywords[] = {"data", "max_length", NULL};
    Py_buffer in;
    unsigned long long max_length = 1ull << 30;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|K:decompress", keywords, &in, &max_length))
        return NULL;
    PyObject* result = NULL;
    kelb_expander* e = kelb_expander_create(0);
    if (e == NULL) {
        PyErr_NoMemory();
        goto done;
    }
    kelb_header h;
    h.size = sizeof h;
    int code = kelb_read_header(e, in.buf, (size_t)in.len, &h);
    if (code != KELB_OK) {
        raise_kelb(code, kelb_expander_last_error(e));
        goto done;
    }
    if (h.original_size > max_length || h.original_size > (unsigned long long)PY_SSIZE_T_MAX) {
        PyObject* text = PyUnicode_FromFormat("the original takes %llu bytes, more than max_length (%llu)",
                                              h.original_size, max_length);
        if (text != NULL) {
            raise_text(KELB_NO_MEMORY, PyUnicode_AsUTF8(text));
            Py_DECREF(text);
        }
        goto done;
    }
    result = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)h.original_size);
    if (result == NULL)
        goto done;
    char* out = PyBytes_AS_STRING(result);
    size_t len = 0;
    Py_BEGIN_ALLOW_THREADS
    code = kelb_expand(e, in.buf, (size_t)in.len, out, (size_t)h.original_size, &len);
    Py_END_ALLOW_THREADS
    if (code != KELB_OK) {
        Py_CLEAR(result);
        raise_kelb(code, kelb_expander_last_error(e));
    }
done:
    kelb_expander_free(e);
    PyBuffer_Release(&in);
    return result;
}

PyDoc_STRVAR(info_doc,
"info(data)\n--\n\n"
"Read the header at the start of data (any bytes-like object).\n\n"
"Returns (name, length, style): the stored name (str, decoded as file names\n"
"are), the original's length and the tree style. The header alone is\n"
"enough; bytes that end inside it raise KelbError (code 4).");

static PyObject* py_info(PyObject* self, PyObject* arg)
{
    (void)self;
    Py_buffer in;
    if (PyObject_GetBuffer(arg, &in, PyBUF_SIMPLE) != 0)
        return NULL;
    PyObject* result = NULL;
    kelb_expander* e = kelb_expander_create(1);
    if (e == NULL) {
        PyErr_NoMemory();
        goto done;
    }
    kelb_header h;
    h.size = sizeof h;
    const int code = kelb_read_header(e, in.buf, (size_t)in.len, &h);
    if (code != KELB_OK) {
        raise_kelb(code, kelb_expander_last_error(e));
        goto done;
    }
    PyObject* name = PyUnicode_DecodeFSDefaultAndSize(h.stored_name, (Py_ssize_t)h.stored_name_len);
    if (name != NULL)
        result = Py_BuildValue("(NKi)", name, h.original_size, h.style);
done:
    kelb_expander_free(e);
    PyBuffer_Release(&in);
    return result;
}

PyDoc_STRVAR(compress_file_doc,
"compress_file(path, output=None, style=2)\n--\n\n"
"Compress the file path, as kelb -a does: into output, or without one into\n"
"path cut at the first '.' of its last part, followed by \".kel\". The\n"
"header stores path as given (at most 66 bytes), so give the relative name\n"
"expand_file should restore. An existing output is replaced once the new\n"
"one is whole. Returns the name of the file written.");

static PyObject* py_compress_file(PyObject* self, PyObject* args, PyObject* kwargs)
{
    (void)self;
    static char* keywords[] = {"path", "output", "style", NULL};
    PyObject* path = NULL;
    PyObject* output = NULL;
    PyObject* output_arg = Py_None;
    int style = 2;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|Oi:compress_file", keywords, PyUnicode_FSConverter, &path,
                                     &output_arg, &style))
        return NULL;
    PyObject* result = NULL;
    kelb_compressor* c = NULL;
    if (output_arg != Py_None && !PyUnicode_FSConverter(output_arg, &output))
        goto done;
    c = kelb_compressor_create(0);
    if (c == NULL) {
        PyErr_NoMemory();
        goto done;
    }
    const char* in_name = PyBytes_AS_STRING(path);
    const char* out_name = output != NULL ? PyBytes_AS_STRING(output) : NULL;
    kelb_file_info info;
    int code;
    Py_BEGIN_ALLOW_THREADS
    code = kelb_compress_file(c, in_name, out_name, style, &info);
    Py_END_ALLOW_THREADS
    if (code != KELB_OK)
        raise_kelb(code, kelb_compressor_last_error(c));
    else
        result = PyUnicode_DecodeFSDefault(info.output_name);
done:
    kelb_compressor_free(c);
    Py_XDECREF(path);
    Py_XDECREF(output);
    return result;
}

PyDoc_STRVAR(expand_file_doc,
"expand_file(path, folder=None, overwrite=True, backup=True)\n--\n\n"
"Restore the file stored in the compressed file path, as kelb -e does,\n"
"under its stored name below folder (the current folder when None): a\n"
"leading '/' and every '.' and '..' are dropped, folders of the name are\n"
"entered without following links and never made. An existing file of that\n"
"name is moved to its \".bak\" name first; with backup=False it is replaced\n"
"only by the complete restored file, and with overwrite=False it is left\n"
"alone and KelbError (code 6) is raised. Any length the format holds is\n"
"restored; an original the file system has no room for raises KelbError\n"
"(code 4) before anything is written. Returns the name restored, below\n"
"folder.");

static PyObject* py_expand_file(PyObject* self, PyObject* args, PyObject* kwargs)
{
    (void)self;
    static char* keywords[] = {"path", "folder", "overwrite", "backup", NULL};
    PyObject* path = NULL;
    PyObject* folder = NULL;
    PyObject* folder_arg = Py_None;
    int overwrite = 1;
    int backup = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|Opp:expand_file", keywords, PyUnicode_FSConverter, &path,
                                     &folder_arg, &overwrite, &backup))
        return NULL;
    PyObject* result = NULL;
    kelb_expander* e = NULL;
    if (folder_arg != Py_None && !PyUnicode_FSConverter(folder_arg, &folder))
        goto done;
    e = kelb_expander_create(0);
    if (e == NULL) {
        PyErr_NoMemory();
        goto done;
    }
    /* Every length the format holds, as kelb -e: the job refuses an
       original its file system has no room for. */
    kelb_expander_set_limit(e, KELB_MAX_INPUT_LEN);
    kelb_file_options options;
    kelb_file_options_init(&options);
    options.folder = folder != NULL ? PyBytes_AS_STRING(folder) : NULL;
    options.flags = (overwrite ? 0 : KELB_NO_OVERWRITE) | (backup ? 0 : KELB_NO_BACKUP);
    const char* in_name = PyBytes_AS_STRING(path);
    kelb_file_info info;
    int code;
    Py_BEGIN_ALLOW_THREADS
    code = kelb_expand_file_ex(e, in_name, &options, &info);
    Py_END_ALLOW_THREADS
    if (code != KELB_OK)
        raise_kelb(code, kelb_expander_last_error(e));
    else
        result = PyUnicode_DecodeFSDefault(info.output_name);
done:
    kelb_expander_free(e);
    Py_XDECREF(path);
    Py_XDECREF(folder);
    return result;
}

/* ---- Decompressor ---------------------------------------------------- */

typedef struct {
    PyObject_HEAD
    kelb_dstream* stream;
    PyThread_type_lock lock; /* one call at a time, whatever the threads */
    int eof;
} decompressor;

static PyObject* decompressor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs != NULL && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "Decompressor() takes no arguments");
        return NULL;
    }
    decompressor* self = (decompressor*)type->tp_alloc(type, 0);
    if (self == NULL)
        return NULL;
    self->stream = kelb_dstream_create();
    self->lock = PyThread_allocate_lock();
    if (self->stream == NULL || self->lock == NULL) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return (PyObject*)self;
}

static void decompressor_dealloc(decompressor* self)
{
    kelb_dstream_free(self->stream);
    if (self->lock != NULL)
        PyThread_free_lock(self->lock);
    Py_TYPE(self)->tp_free((PyObject*)self);
}

PyDoc_STRVAR(decompressor_decompress_doc,
"decompress(chunk)\n--\n\n"
"Feed the next piece of the compressed file (any bytes-like object, of any\n"
"size) and return the bytes it restores. A file whose header announces\n"
"more than 1 << 30 bytes raises KelbError (code 3), as decompress does\n"
"by default: a few bytes can announce 4 GiB. Damaged data raises KelbError as\n"
"soon as the bytes so far show it. Once the file is whole, eof is True;\n"
"bytes behind it in the same chunk are ignored, and a later call raises\n"
"EOFError.");

static PyObject* decompressor_decompress(decompressor* self, PyObject* arg)
{
    Py_buffer in;
    if (PyObject_GetBuffer(arg, &in, PyBUF_SIMPLE) != 0)
        return NULL;
    if (!PyThread_acquire_lock(self->lock, 0)) {
        Py_BEGIN_ALLOW_THREADS
        PyThread_acquire_lock(self->lock, 1);
        Py_END_ALLOW_THREADS
    }
    PyObject* result = NULL;
    if (self->eof) {
        PyErr_SetString(PyExc_EOFError, "the compressed file has ended");
        goto done;
    }
    Py_ssize_t room = in.len < 16384 ? 65536 : 4 * in.len;
    result = PyBytes_FromStringAndSize(NULL, room);
    if (result == NULL)
        goto done;
    Py_ssize_t made_all = 0;
    size_t in_at = 0;
    for (;;) {
        size_t used = 0;
        size_t made = 0;
        int code;
        char* out = PyBytes_AS_STRING(result) + made_all;
        Py_BEGIN_ALLOW_THREADS
        code = kelb_dstream_feed(self->stream, (const char*)in.buf + in_at, (size_t)in.len - in_at, &used, out,
                                 (size_t)(room - made_all), &made);
        Py_END_ALLOW_THREADS
        in_at += used;
        made_all += (Py_ssize_t)made;
        if (code == KELB_OK) {
            self->eof = 1;
            break;
        }
        if (code != KELB_MORE) {
            Py_CLEAR(result);
            raise_kelb(code, kelb_dstream_last_error(self->stream));
            goto done;
        }
        if (made_all < room && in_at == (size_t)in.len)
            break; /* all taken, room left: more input is needed */
        if (made_all == room) {
            room *= 2;
            if (_PyBytes_Resize(&result, room) != 0)
                goto done;
        }
    }
    _PyBytes_Resize(&result, made_all);
done:
    PyThread_release_lock(self->lock);
    PyBuffer_Release(&in);
    return result;
}

static PyObject* decompressor_eof(decompressor* self, void* closure)
{
    (void)closure;
    return PyBool_FromLong(self->eof);
}

static PyObject* decompressor_name(decompressor* self, void* closure)
{
    (void)closure;
    if (kelb_dstream_stored_name(self->stream)[0] == '\0')
        Py_RETURN_NONE;
    return PyUnicode_DecodeFSDefault(kelb_dstream_stored_name(self->stream));
}

static PyMethodDef decompressor_methods[] = {
    {"decompress", (PyCFunction)decompressor_decompress, METH_O, decompressor_decompress_doc},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef decompressor_getset[] = {
    {"eof", (getter)decompressor_eof, NULL, "True once the whole file has been restored.", NULL},
    {"name", (getter)decompressor_name, NULL,
     "The name the file stores (str), None until its header has arrived.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

PyDoc_STRVAR(decompressor_doc,
"Decompressor()\n--\n\n"
"Restores a compressed file that arrives in pieces, with memory that does\n"
"not grow with the file: the same bytes and errors as decompress. A file\n"
"cut short simply never reaches eof.");

static PyTypeObject decompressor_type = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "kelb.Decompressor",
    .tp_basicsize = sizeof(decompressor),
    .tp_dealloc = (destructor)decompressor_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = decompressor_doc,
    .tp_methods = decompressor_methods,
    .tp_getset = decompressor_getset,
    .tp_new = decompressor_new,
};

/* ---- The module ------------------------------------------------------- */

static PyMethodDef methods[] = {
    {"compress", (PyCFunction)(void (*)(void))py_compress, METH_VARARGS | METH_KEYWORDS, compress_doc},
    {"decompress", (PyCFunction)(void (*)(void))py_decompress, METH_VARARGS | METH_KEYWORDS, decompress_doc},
    {"info", (PyCFunction)py_info, METH_O, info_doc},
    {"compress_file", (PyCFunction)(void (*)(void))py_compress_file, METH_VARARGS | METH_KEYWORDS,
     compress_file_doc},
    {"expand_file", (PyCFunction)(void (*)(void))py_expand_file, METH_VARARGS | METH_KEYWORDS, expand_file_doc},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "kelb._kelb", "The C part of the kelb module; use kelb.", -1, methods,
    NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__kelb(void)
{
    if (PyType_Ready(&decompressor_type) < 0)
        return NULL;
    PyObject* m = PyModule_Create(&module);
    if (m == NULL)
        return NULL;
    KelbError = PyErr_NewExceptionWithDoc(
        "kelb.KelbError",
        "A failure of the library: code is its result code (1 invalid arguments,\n"
        "2 invalid file-format, 3 memory allocation error or a size over a limit,\n"
        "4 file I/O error or data cut short, 5 error encountered, 6 output exists),\n"
        "reason says why in one line, filename is the file concerned or None.",
        PyExc_Exception, NULL);
    if (KelbError == NULL || PyModule_AddObjectRef(m, "KelbError", KelbError) < 0 ||
        PyModule_AddObjectRef(m, "Decompressor", (PyObject*)&decompressor_type) < 0 ||
        PyModule_AddStringConstant(m, "__version__", kelb_version_string()) < 0) {
        Py_DECREF(m);
        return NULL;
    }
    return m;
}
