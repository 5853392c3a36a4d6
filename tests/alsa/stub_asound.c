/* A stand-in for libasound.so.2 that defines the functions the library
 * resolves, except those named by OMIT_<function> at build time: the tests
 * load it in place of the real library to see which missing function the
 * playback and the capture name. Every function fails (-1); the error text
 * says so. */

#define STUB(name) \
    int name(void); \
    int name(void) { return -1; }

#ifndef OMIT_snd_pcm_open
STUB(snd_pcm_open)
#endif
#ifndef OMIT_snd_pcm_close
STUB(snd_pcm_close)
#endif
#ifndef OMIT_snd_pcm_prepare
STUB(snd_pcm_prepare)
#endif
#ifndef OMIT_snd_pcm_start
STUB(snd_pcm_start)
#endif
#ifndef OMIT_snd_pcm_drop
STUB(snd_pcm_drop)
#endif
#ifndef OMIT_snd_pcm_state
STUB(snd_pcm_state)
#endif
#ifndef OMIT_snd_pcm_avail_delay
STUB(snd_pcm_avail_delay)
#endif
#ifndef OMIT_snd_pcm_writei
STUB(snd_pcm_writei)
#endif
#ifndef OMIT_snd_pcm_readi
STUB(snd_pcm_readi)
#endif
STUB(snd_pcm_hw_params)
STUB(snd_pcm_hw_params_any)
STUB(snd_pcm_hw_params_sizeof)
STUB(snd_pcm_hw_params_set_access)
STUB(snd_pcm_hw_params_set_format)
STUB(snd_pcm_hw_params_set_channels)
STUB(snd_pcm_hw_params_set_rate)
STUB(snd_pcm_hw_params_get_period_size)
#ifndef OMIT_snd_pcm_hw_params_set_period_size
STUB(snd_pcm_hw_params_set_period_size)
#endif
#ifndef OMIT_snd_pcm_hw_params_set_period_size_near
STUB(snd_pcm_hw_params_set_period_size_near)
#endif
STUB(snd_pcm_hw_params_get_periods)
STUB(snd_pcm_hw_params_test_buffer_time)
STUB(snd_pcm_hw_params_get_buffer_size)
STUB(snd_pcm_hw_params_dump)
STUB(snd_pcm_sw_params)
STUB(snd_pcm_sw_params_current)
STUB(snd_pcm_sw_params_sizeof)
STUB(snd_pcm_sw_params_get_boundary)
STUB(snd_pcm_sw_params_set_start_threshold)
const char* snd_strerror(int code);
const char* snd_strerror(int code) {
    (void)code;
    return "stub library";
}
STUB(snd_output_buffer_open)
STUB(snd_output_buffer_string)
#ifndef OMIT_snd_output_close
STUB(snd_output_close)
#endif
