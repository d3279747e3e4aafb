/*
 * tervix-vision: one image through a real network, the way an application
 * calls the library with the shipped back-ends' records (tervix_vision.h).
 *
 *   tervix-vision classify MODEL IMAGE.ppm    the three best classes
 *   tervix-vision segment MODEL IMAGE.ppm     each class's share, and the
 *                                             mask drawn in letters
 *
 * The image is a binary PPM (P6, 8-bit RGB) of any size: the back-end
 * resizes it to the network's input.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tervix.h"
#include "tervix_vision.h"

/* A binary PPM into *image; the pixels are malloc'ed. */
static int ReadPpm(const char* path, TervixImage* image) {
    FILE* file = fopen(path, "rb");
    int width = 0, height = 0, maxval = 0;
    if (file == NULL) return 0;
    /* The 16384 limit keeps later arithmetic in range: a row is at most 49152 bytes and the whole
       image 805306368, which fits even a 32-bit size_t. fgetc takes the single whitespace byte
       that ends the header; without it every sample would be read one byte off. */
    if (fscanf(file, "P6 %d %d %d", &width, &height, &maxval) != 3 ||
        maxval != 255 || width <= 0 || height <= 0 || width > 16384 ||
        height > 16384 || fgetc(file) == EOF) {
        fclose(file);
        return 0;
    }
    {
        const size_t size = (size_t)width * (size_t)height * 3;
        uint8_t* pixels = malloc(size);
        /* A file shorter than its header promises is refused, while bytes past the last pixel are
           ignored. free accepts the NULL of a failed malloc, so both cases share one exit. */
        if (pixels == NULL || fread(pixels, 1, size, file) != size) {
            free(pixels);
            fclose(file);
            return 0;
        }
        fclose(file);
        /* Zeroing first gives the fields not set below a defined value. */
        memset(image, 0, sizeof *image);
        image->width = width;
        image->height = height;
        image->channels = 3;
        /* Rows are packed without padding, so a 640-pixel row takes 1920 bytes. */
        image->stride = width * 3;
        image->pixel_order = TERVIX_PIXELS_AS_STORED;
        image->pixels = pixels;
    }
    return 1;
}

/* Returns the caller's buffer so that the call can sit inside printf's arguments. Each call
   overwrites that buffer, so use one call per buffer in a printf. It must hold TERVIX_LABEL_SIZE
   bytes. */
static const char* Label(TervixHandle model, int32_t index, char* name) {
    if (!Tervix_GetLabelName(model, name, index)) strcpy(name, "?");
    return name;
}

static int Classify(TervixHandle model, TervixImage* image) {
    const int32_t classes = Tervix_GetClassNum(model);
    /* At least one element is requested even when no class is reported, since malloc(0) may return
       NULL and look like a failure. */
    float* scores = malloc(sizeof(float) * (size_t)(classes > 0 ? classes : 1));
    TervixClass best = {0, 0.0f};
    char name[TERVIX_LABEL_SIZE];
    int shown, status = 1;
    if (scores == NULL) return 1;
    if (!Tervix_Cls_Infer(model, image, &best, scores)) {
        fprintf(stderr, "tervix-vision: classification failed: %s\n",
                Tervix_GetErrorString(model));
    } else {
        printf("class %d of %d, \"%s\", probability %.3f\n", best.index,
               classes, Label(model, best.index, name), best.score);
        /* The runners-up, best first. */
        for (shown = 1; shown < 3 && shown < classes; ++shown) {
            int32_t k, next = -1;
            for (k = 0; k < classes; ++k) {
                /* A negative score marks a class already printed. With scores 0.10, 0.60, 0.25,
                   0.05 and best index 1, the first pass picks class 2 and the second class 0. On a
                   tie the lower index wins. */
                if (k == best.index || scores[k] < 0) continue;
                if (next < 0 || scores[k] > scores[next]) next = k;
            }
            if (next < 0) break;
            printf("  then \"%s\", %.3f\n", Label(model, next, name), scores[next]);
            scores[next] = -1;
        }
        status = 0;
    }
    free(scores);
    return status;
}

static int Segment(TervixHandle model, TervixImage* image) {
    static const char kMarks[] = ".#o+*x=%";
    const int32_t classes = Tervix_GetClassNum(model);
    /* The buffers are sized by the image, not by the network's input: one mask byte and one float
       per image pixel. */
    const size_t pixels = (size_t)image->width * (size_t)image->height;
    uint8_t* mask = malloc(pixels);
    float* probability = malloc(pixels * sizeof(float));
    int32_t* counts = malloc(sizeof(int32_t) * (size_t)(classes > 0 ? classes : 1));
    char name[TERVIX_LABEL_SIZE];
    int status = 1;
    /* The && chain guarantees that no buffer is passed before its allocation is checked, and that
       the counts are asked for only once the mask has succeeded. */
    if (mask != NULL && probability != NULL && counts != NULL &&
        Tervix_Seg_InferV2(model, image, mask, probability) &&
        Tervix_Seg_InferV3(model, image, counts)) {
        int32_t k;
        int x, y;
        double mean = 0;
        size_t i;
        for (i = 0; i < pixels; ++i) mean += probability[i];
        printf("%dx%d pixels, mean winning probability %.3f\n", image->width,
               image->height, mean / (double)pixels);
        /* Eight marks serve any number of classes, so class 8 shares '.' with class 0. */
        for (k = 0; k < classes; ++k) {
            printf("  '%c' %-8s %6d pixels (%.1f%%)\n", kMarks[k % 8],
                   Label(model, k, name), counts[k], 100.0 * counts[k] / (double)pixels);
        }
        /* Every other row, so that the letters keep the image's shape. */
        for (y = 0; y < image->height; y += 2) {
            fputs("  ", stdout);
            for (x = 0; x < image->width; ++x) {
                /* The same modulo as in the table above keeps letters and legend in step. In a
                   4-pixel-wide image, x 1 and y 2 read mask[9]. */
                putchar(kMarks[mask[(size_t)y * (size_t)image->width + (size_t)x] % 8]);
            }
            putchar('\n');
        }
        status = 0;
    } else {
        fprintf(stderr, "tervix-vision: segmentation failed: %s\n",
                Tervix_GetErrorString(model));
    }
    free(mask);
    free(probability);
    free(counts);
    return status;
}

int main(int argc, char** argv) {
    TervixImage image;
    TervixHandle model;
    int status;
    if (argc != 4 || (strcmp(argv[1], "classify") != 0 &&
                      strcmp(argv[1], "segment") != 0)) {
        fprintf(stderr, "usage: tervix-vision classify|segment MODEL IMAGE.ppm\n");
        return 2;
    }
    /* Reading the image first means a bad one is refused before any model is loaded. ReadPpm has
       already released its memory on failure. */
    if (!ReadPpm(argv[3], &image)) {
        fprintf(stderr, "tervix-vision: %s: not a binary 8-bit PPM image\n", argv[3]);
        return 1;
    }
    /* 0 threads: the back-end's own choice. */
    model = Tervix_Init(argv[2], 0, DEVICE_CPU, 0);
    /* No handle exists here, so the reason comes from the open-specific call, and the pixels must
       be freed before this early return. */
    if (model == 0) {
        fprintf(stderr, "tervix-vision: %s\n", Tervix_GetInitErrorString());
        Tervix_UnInitGlobalLog();
        free((void*)image.pixels);
        return 1;
    }
    {
        int32_t width = 0, height = 0, channels = 0, batch = 0;
        char input[TERVIX_NAME_SIZE] = "";
        Tervix_GetInputInfo(model, &width, &height, &channels, &batch, input);
        printf("model %s: input \"%s\" %dx%d, %d channels; image %s %dx%d\n",
               argv[2], input, width, height, channels, argv[3], image.width,
               image.height);
    }
    /* The argument check above leaves only two commands, so anything but "classify" is "segment". */
    status = strcmp(argv[1], "classify") == 0 ? Classify(model, &image)
                                              : Segment(model, &image);
    Tervix_Close(model);
    free((void*)image.pixels);
    return status;
}
