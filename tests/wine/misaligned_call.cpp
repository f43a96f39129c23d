// callAtMisalignment(fn, object, argument, misalignment), cdecl: sets the
// stack misalignment bytes below a 16-byte boundary plus the two stdcall
// arguments, calls fn, and restores the stack whatever fn popped.
asm(R"(
  .text
  .globl _callAtMisalignment
_callAtMisalignment:
  push %ebp
  mov %esp, %ebp
  push %esi
  mov %esp, %esi
  and $-16, %esp
  sub 20(%ebp), %esp
  sub $8, %esp
  mov 12(%ebp), %eax
  mov %eax, (%esp)
  mov 16(%ebp), %eax
  mov %eax, 4(%esp)
  call *8(%ebp)
  mov %esi, %esp
  pop %esi
  pop %ebp
  ret
)");
