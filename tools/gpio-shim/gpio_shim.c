/* placeholder */
int emuboard_gpio_shim_placeholder;
