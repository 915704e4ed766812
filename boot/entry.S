	.section .text.image_entry, "ax"
	.global image_entry
image_entry:
	b image_entry
