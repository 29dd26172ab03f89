/* A C99 program outside the kelb tree, built against an installed kelb: it
 * round-trips a buffer and a file through the library's C interface and
 * exits 0 when both come back unchanged. Run it in an empty directory. */
#include <kelb/kelb.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Runs one fixed text through the library twice, first between memory buffers, then through
   text.txt and text.kel in the current directory. One compressor and one expander serve both
   passes, and the expander also reads the packed file's details and reports on a missing file. The
   steps depend on each other's files, so their order matters. The first check that fails ends the
   run with exit status 1. */
static int fail(const char* what, int code)
{
    fprintf(stderr, "consumer.c: %s: %s\n", what, kelb_result_message(code));
    return 1;
}

int main(void)
{
    enum { TEXT_LEN = 40000 };
    static char text[TEXT_LEN];
    size_t i;
    /* Repeats a 20-character phrase and raises every seventh byte by one, so i = 0 gives 'l'
       instead of 'k' and the pattern recurs only after 140 bytes. No terminator is stored, hence
       the explicit lengths below. */
    for (i = 0; i < TEXT_LEN; ++i)
        text[i] = (char)("kelb packs one file "[i % 20] + (i % 7 == 0));

    kelb_compressor* c = kelb_compressor_create(0);
    kelb_expander* e = kelb_expander_create(1);
    if (c == NULL || e == NULL)
        return fail("contexts", KELB_NO_MEMORY);

    /* A buffer of the bound's size always takes the compressed file. */
    size_t cap = (size_t)kelb_compress_bound(TEXT_LEN, strlen("text.txt"));
    unsigned char* packed = malloc(cap);
    size_t packed_len = 0;
    if (packed == NULL)
        return fail("malloc", KELB_NO_MEMORY);
    int code = kelb_compress(c, text, TEXT_LEN, "text.txt", KELB_STYLE_DEFAULT, packed, cap, &packed_len);
    if (code != KELB_OK)
        return fail("kelb_compress", code);
    void* plain = NULL;
    size_t plain_len = 0;
    code = kelb_expand_alloc(e, packed, packed_len, &plain, &plain_len);
    if (code != KELB_OK)
        return fail("kelb_expand_alloc", code);
    /* The length is tested first, so memcmp never reads past the end of a shorter result. */
    if (plain_len != TEXT_LEN || memcmp(plain, text, TEXT_LEN) != 0 ||
        strcmp(kelb_expander_stored_name(e), "text.txt") != 0) {
        fprintf(stderr, "consumer.c: buffer changed on the way\n");
        return 1;
    }
    /* The library allocated plain, so it goes back through kelb_free; packed came from this
       program's own malloc. */
    kelb_free(plain);
    free(packed);

    FILE* f = fopen("text.txt", "wb");
    /* fclose belongs to the test because buffered bytes may fail to reach the disk only then. */
    if (f == NULL || fwrite(text, 1, TEXT_LEN, f) != TEXT_LEN || fclose(f) != 0) {
        perror("consumer.c: text.txt");
        return 1;
    }
    kelb_file_info info;
    code = kelb_compress_file(c, "text.txt", NULL, KELB_STYLE_MAX_SIZE, &info);
    if (code != KELB_OK)
        return fail("kelb_compress_file", code);
    /* With the original removed, the text.txt read back below can only come from the expander. */
    if (strcmp(info.output_name, "text.kel") != 0 || remove("text.txt") != 0) {
        fprintf(stderr, "consumer.c: no text.kel\n");
        return 1;
    }
    code = kelb_expand_file(e, "text.kel", &info);
    if (code != KELB_OK)
        return fail("kelb_expand_file", code);
    /* One spare byte exposes a file that is too long: fread would then return 40001, not 40000. */
    static char back[TEXT_LEN + 1];
    f = fopen("text.txt", "rb");
    if (f == NULL || fread(back, 1, sizeof back, f) != TEXT_LEN || memcmp(back, text, TEXT_LEN) != 0) {
        fprintf(stderr, "consumer.c: file changed on the way\n");
        return 1;
    }
    fclose(f);
    code = kelb_read_info(e, "text.kel", &info);
    if (code != KELB_OK)
        return fail("kelb_read_info", code);
    printf("kelb %s (C): %s, %llu bytes in %llu, %.1f%%\n", kelb_version_string(), info.stored_name,
           info.original_size, info.compressed_size, (double)info.ratio);
    /* This call is meant to fail, and the expander must then hold the same code, the file's name
       and a non-empty reason. */
    code = kelb_read_info(e, "missing.kel", &info);
    const kelb_error* why = kelb_expander_last_error(e);
    if (code != KELB_IO_ERROR || why->code != code || strcmp(why->file, "missing.kel") != 0 || why->reason[0] == '\0') {
        fprintf(stderr, "consumer.c: no cause for a missing file\n");
        return 1;
    }
    kelb_compressor_free(c);
    kelb_expander_free(e);
    return 0;
}
