/* What the C compiler and the C API say, for the binding's tests to compare
 * with what C# says.
 *
 *   native_check layout      every record's size and every field's offset
 *   native_check read FILE   the 472 bytes Tervix_GetInferParamFormModelFile
 *                            fills, in hex, or "refused"
 *
 * Built with -DLAYOUT_ONLY (for Windows, run under Wine) it links nothing
 * and knows only "layout". */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <tervix.h>
#include <tervix_vision.h>

#define FIELD(record, field)                                                 \
    printf("%s.%s %u %u\n", #record, #field,                                 \
           (unsigned)offsetof(record, field),                                \
           (unsigned)sizeof(((record*)0)->field))
#define SIZE(record) printf("%s %u\n", #record, (unsigned)sizeof(record))

static void Layout(void) {
    SIZE(InferParam);
    FIELD(InferParam, use_model_type);
    FIELD(InferParam, batch_size);
    FIELD(InferParam, channel);
    FIELD(InferParam, width);
    FIELD(InferParam, height);
    FIELD(InferParam, label_num);
    FIELD(InferParam, input_scale);
    FIELD(InferParam, model_type);
    FIELD(InferParam, mean_values);
    FIELD(InferParam, scale_values);
    FIELD(InferParam, input_count);
    FIELD(InferParam, input_name);
    FIELD(InferParam, output_count);
    FIELD(InferParam, output_name);
    FIELD(InferParam, reserved);
    FIELD(InferParam, image_scale);
    SIZE(InitV2Param);
    FIELD(InitV2Param, model_path);
    FIELD(InitV2Param, device);
    SIZE(TervixImage);
    FIELD(TervixImage, width);
    FIELD(TervixImage, height);
    FIELD(TervixImage, channels);
    FIELD(TervixImage, stride);
    FIELD(TervixImage, pixel_order);
    FIELD(TervixImage, reserved);
    FIELD(TervixImage, pixels);
    SIZE(TervixClass);
    FIELD(TervixClass, index);
    FIELD(TervixClass, score);
    SIZE(TervixBox);
    FIELD(TervixBox, class_index);
    FIELD(TervixBox, score);
    FIELD(TervixBox, left);
    FIELD(TervixBox, top);
    FIELD(TervixBox, right);
    FIELD(TervixBox, bottom);
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "layout") == 0) {
        Layout();
        return 0;
    }
#ifndef LAYOUT_ONLY
    if (argc == 3 && strcmp(argv[1], "read") == 0) {
        InferParam param;
        const unsigned char* bytes = (const unsigned char*)&param;
        size_t i;
        memset(&param, 0xEE, sizeof param);
        if (!Tervix_GetInferParamFormModelFile(argv[2], &param)) {
            puts("refused");
            return 0;
        }
        for (i = 0; i < sizeof param; ++i) printf("%02x", bytes[i]);
        putchar('\n');
        return 0;
    }
#endif
    fprintf(stderr, "usage: native_check layout | read FILE\n");
    return 2;
}
